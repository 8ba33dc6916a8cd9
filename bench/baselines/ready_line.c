/* Baseline for start-up: a C program that connects to the host's socket, writes one line
 * and waits for the host to close. */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3 || strcmp(argv[1], "--socket") != 0) return 2;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, argv[2], sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  static const char line[] = "{\"t\":\"ready\",\"backend\":\"macos\"}\n";
  if (write(fd, line, sizeof line - 1) != (ssize_t)(sizeof line - 1)) return 1;
  char byte;
  while (read(fd, &byte, 1) > 0) {
  }
  return 0;
}
