// Stand-in for the POSIX console until the "cli" branch lands; delete on merge.
#include <unistd.h>

#include "platform/console.h"

namespace morvo::platform {

void initConsole() {}

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

static void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void writeStdout(std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); }
void writeStderr(std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }

long readStdin(char* buf, size_t n) { return static_cast<long>(::read(STDIN_FILENO, buf, n)); }

}  // namespace morvo::platform
