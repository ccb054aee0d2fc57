// Console I/O of the process: raw bytes to standard output and standard error, reads from
// standard input, and the terminal test. One implementation per OS (console_posix.cpp,
// console_win.cpp). The write functions are thread-safe and write each call's bytes whole.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvo::platform {

// Prepares the standard streams once at start-up: on Windows binary standard output, UTF-8
// console output and virtual-terminal processing; nothing on POSIX.
void initConsole();

// True exactly when standard output is a character device that is a console/terminal.
bool stdoutIsTerminal();

// Writes the UTF-8 bytes as they are ("\n" stays "\n").
void writeStdout(std::string_view bytes);
void writeStderr(std::string_view bytes);

// Reads up to n bytes from standard input: the count read, 0 at end of input, -1 on error.
long readStdin(char* buf, size_t n);

}  // namespace morvo::platform
