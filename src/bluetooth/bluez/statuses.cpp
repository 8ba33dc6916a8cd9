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
    default:
      return kIOReturnError;
  }
}

}  // namespace trelmo::bluez
