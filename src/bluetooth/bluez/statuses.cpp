#include "bluetooth/bluez/statuses.h"

#include <cerrno>

namespace trelmo::bluez {

bt::IOReturn statusFromErrno(int error) {
  switch (error) {
    case 0:
      return bt::kSuccess;
    case EHOSTDOWN:
      return kHciPageTimeout;
    case EACCES:
      return kHciAuthenticationFailure;
    case ECONNREFUSED:
      return kHciRejectedLimitedResources;
    case ETIMEDOUT:
      return kHciConnectionTimeout;
    case ECONNRESET:
      return kHciRemoteUserTerminated;
    case EAFNOSUPPORT:  // no Bluetooth in the kernel
    case ENODEV:        // no such controller
    case ENETDOWN:      // the controller is down
      return kIOReturnNotReady;
    default:
      return kIOReturnError;
  }
}

}  // namespace trelmo::bluez
