/* Baseline for the relay rows: a minimal single-threaded C child speaking the bridge's
 * protocol on the host's socket. It answers `connect` with `connected`, and for each
 * `send` decodes the base64, cuts the bytes into MTU pieces and writes one `data` event per
 * piece, as an echoing phone behind the bridge would have them come back. Buffers are
 * reused; no JSON library: it finds "t" and "b64" by their quoted keys.
 *
 * With --handoff it reads as the bridge does: a reader thread takes the lines off the
 * socket and hands them to the main thread, which sleeps in poll on a wake-up pipe and is
 * woken with one byte when lines wait. This measures what that hand-off costs by itself.
 *
 *   relay --socket PATH [--mtu N] [--handoff]        (N: 1..65535, default 990) */
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static uint8_t kDecode[256];

static int fd;
static char* out;
static size_t outCap;
static uint8_t* bytes;
static size_t bytesCap;

static void* grow(void* p, size_t* cap, size_t need) {
  if (need <= *cap) return p;
  size_t n = *cap ? *cap : 4096;
  while (n < need) n *= 2;
  p = realloc(p, n);
  if (!p) exit(3);
  *cap = n;
  return p;
}

static void writeAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) exit(0);
    p += w;
    n -= (size_t)w;
  }
}

/* The text value of "key" in the line, or NULL; *len gets its length (no escapes seen). */
static const char* textValue(const char* line, size_t n, const char* key, size_t* len) {
  size_t k = strlen(key);
  for (size_t i = 0; i + k + 3 <= n; ++i) {
    if (line[i] == '"' && memcmp(line + i + 1, key, k) == 0 && line[i + 1 + k] == '"' &&
        line[i + 2 + k] == ':' && line[i + 3 + k] == '"') {
      const char* start = line + i + 4 + k;
      const char* end = memchr(start, '"', n - (size_t)(start - line));
      if (!end) return NULL;
      *len = (size_t)(end - start);
      return start;
    }
  }
  return NULL;
}

static size_t decode(const char* s, size_t n) {
  if (n % 4 != 0) return 0;
  bytes = grow(bytes, &bytesCap, n / 4 * 3);
  size_t o = 0;
  for (size_t i = 0; i < n; i += 4) {
    uint32_t a = kDecode[(unsigned char)s[i]], b = kDecode[(unsigned char)s[i + 1]];
    uint32_t c = s[i + 2] == '=' ? 0 : kDecode[(unsigned char)s[i + 2]];
    uint32_t d = s[i + 3] == '=' ? 0 : kDecode[(unsigned char)s[i + 3]];
    if ((a | b | c | d) & 0xC0) return 0;
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    bytes[o++] = (uint8_t)(v >> 16);
    if (s[i + 2] != '=') bytes[o++] = (uint8_t)(v >> 8);
    if (s[i + 3] != '=') bytes[o++] = (uint8_t)v;
  }
  return o;
}

static void emitData(const uint8_t* p, size_t n) {
  static const char head[] = "{\"t\":\"data\",\"b64\":\"";
  size_t need = sizeof head - 1 + (n + 2) / 3 * 4 + 3;
  out = grow(out, &outCap, need);
  memcpy(out, head, sizeof head - 1);
  char* d = out + sizeof head - 1;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8 | p[i + 2];
    *d++ = kAlphabet[v >> 18];
    *d++ = kAlphabet[(v >> 12) & 63];
    *d++ = kAlphabet[(v >> 6) & 63];
    *d++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = (uint32_t)p[i] << 16;
    *d++ = kAlphabet[v >> 18];
    *d++ = kAlphabet[(v >> 12) & 63];
    *d++ = '=';
    *d++ = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8;
    *d++ = kAlphabet[v >> 18];
    *d++ = kAlphabet[(v >> 12) & 63];
    *d++ = kAlphabet[(v >> 6) & 63];
    *d++ = '=';
  }
  *d++ = '"';
  *d++ = '}';
  *d++ = '\n';
  writeAll(out, (size_t)(d - out));
}

static void handleLine(const char* line, size_t n, size_t mtu) {
  size_t tLen = 0, bLen = 0;
  const char* t = textValue(line, n, "t", &tLen);
  if (!t) return;
  if (tLen == 4 && memcmp(t, "send", 4) == 0) {
    const char* b64 = textValue(line, n, "b64", &bLen);
    if (!b64) return;
    size_t size = decode(b64, bLen);
    for (size_t at = 0; at < size; at += mtu)
      emitData(bytes + at, size - at < mtu ? size - at : mtu);
  } else if (tLen == 7 && memcmp(t, "connect", 7) == 0) {
    static const char line2[] = "{\"t\":\"connected\",\"addr\":\"a4-c1-38-0f-22-10\"}\n";
    writeAll(line2, sizeof line2 - 1);
  }
}

/* Splits what `buf` holds into lines and handles each; returns how many bytes of an
 * unfinished last line are left at its start. */
static size_t handleLines(char* buf, size_t end, size_t mtu) {
  size_t start = 0;
  for (;;) {
    char* lf = memchr(buf + start, '\n', end - start);
    if (!lf) break;
    handleLine(buf + start, (size_t)(lf - buf) - start, mtu);
    start = (size_t)(lf - buf) + 1;
  }
  memmove(buf, buf + start, end - start);
  return end - start;
}

static void runSingleThreaded(size_t mtu) {
  char* buf = NULL;
  size_t cap = 0, used = 0;
  for (;;) {
    buf = grow(buf, &cap, used + 65536);
    ssize_t n = read(fd, buf + used, 65536);
    if (n <= 0) exit(0);
    used = handleLines(buf, used + (size_t)n, mtu);
  }
}

/* The hand-off: bytes read wait in `inbox` for the main thread. */
static pthread_mutex_t inboxLock = PTHREAD_MUTEX_INITIALIZER;
static char* inbox;
static size_t inboxCap, inboxUsed;
static int inboxEnded, mainSleeping, wakeSent;
static int wakePipe[2];

static void* reader(void* unused) {
  (void)unused;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    pthread_mutex_lock(&inboxLock);
    if (n <= 0) {
      inboxEnded = 1;
    } else {
      inbox = grow(inbox, &inboxCap, inboxUsed + (size_t)n);
      memcpy(inbox + inboxUsed, chunk, (size_t)n);
      inboxUsed += (size_t)n;
    }
    int wake = mainSleeping && !wakeSent;
    if (wake) wakeSent = 1;
    pthread_mutex_unlock(&inboxLock);
    if (wake) {
      char byte = 1;
      if (write(wakePipe[1], &byte, 1) != 1) exit(3);
    }
    if (n <= 0) return NULL;
  }
}

static void runWithHandoff(size_t mtu) {
  if (pipe(wakePipe) != 0) exit(3);
  pthread_t thread;
  if (pthread_create(&thread, NULL, reader, NULL) != 0) exit(3);
  char* buf = NULL;
  size_t cap = 0, used = 0;
  for (;;) {
    pthread_mutex_lock(&inboxLock);
    while (inboxUsed == 0 && !inboxEnded) {
      mainSleeping = 1;
      pthread_mutex_unlock(&inboxLock);
      struct pollfd p = {wakePipe[0], POLLIN, 0};
      poll(&p, 1, -1);
      pthread_mutex_lock(&inboxLock);
      mainSleeping = 0;
      if (wakeSent) {
        char byte;
        if (read(wakePipe[0], &byte, 1) != 1) exit(3);
        wakeSent = 0;
      }
    }
    if (inboxUsed == 0 && inboxEnded) exit(0);
    buf = grow(buf, &cap, used + inboxUsed);
    memcpy(buf + used, inbox, inboxUsed);
    used += inboxUsed;
    inboxUsed = 0;
    pthread_mutex_unlock(&inboxLock);
    used = handleLines(buf, used, mtu);
  }
}

int main(int argc, char** argv) {
  if (argc < 3 || strcmp(argv[1], "--socket") != 0) return 2;
  size_t mtu = 990;
  int handoff = 0;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--mtu") == 0 && i + 1 < argc)
      mtu = (size_t)atoi(argv[++i]);
    else if (strcmp(argv[i], "--handoff") == 0)
      handoff = 1;
    else
      return 2;
  }
  if (mtu == 0 || mtu > 65535) return 2;
  memset(kDecode, 0xFF, sizeof kDecode);
  for (int i = 0; i < 64; ++i) kDecode[(unsigned char)kAlphabet[i]] = (uint8_t)i;

  fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, argv[2], sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  static const char ready[] = "{\"t\":\"ready\",\"backend\":\"macos\"}\n";
  writeAll(ready, sizeof ready - 1);

  if (handoff)
    runWithHandoff(mtu);
  else
    runSingleThreaded(mtu);
  return 0;
}
