#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/console.h"

namespace morvo::platform {
namespace {

// One lock per stream, so a call's bytes are never interleaved with another thread's even when
// the kernel takes them in parts.
std::mutex stdoutMu;
std::mutex stderrMu;

void writeAll(int fd, std::mutex& mu, std::string_view bytes) {
  std::lock_guard lock(mu);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void initConsole() {}

bool stdoutIsTerminal() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  // /dev/null is a character device too, but nobody sits at it to press Enter.
  return S_ISCHR(st.st_mode) && ::isatty(STDOUT_FILENO) == 1;
}

void writeStdout(std::string_view bytes) { writeAll(STDOUT_FILENO, stdoutMu, bytes); }

void writeStderr(std::string_view bytes) { writeAll(STDERR_FILENO, stderrMu, bytes); }

long readStdin(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? -1 : static_cast<long>(got);
  }
}

}  // namespace morvo::platform
