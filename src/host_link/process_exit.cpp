#include "host_link/process_exit.h"

#include <unistd.h>

namespace trelmo {

void exitProcess(int status) {
  ::_exit(status);
}

}  // namespace trelmo
