#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/console.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace morvo::platform {
namespace {

std::mutex stdoutMu;
std::mutex stderrMu;

// A console, not merely a character device: the NUL device is one too, but has no console mode.
bool isConsole(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  if (GetFileType(h) != FILE_TYPE_CHAR) return false;
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) != 0;
}

void enableVirtualTerminal(HANDLE h) {
  DWORD mode = 0;
  if (isConsole(h) && GetConsoleMode(h, &mode)) {
    // Older consoles refuse the mode; the text then still arrives, only "\x1b[K" shows as is.
    SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

void writeRaw(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 1u << 20 ? 1u << 20 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

// The console shows UTF-16: every call carries whole strings, so converting per call keeps
// multi-byte characters intact.
void writeConsole(HANDLE h, std::string_view bytes) {
  if (bytes.empty()) return;
  const int inLen = bytes.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(bytes.size());
  const int wideLen = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), inLen, nullptr, 0);
  if (wideLen <= 0) {
    writeRaw(h, bytes);
    return;
  }
  std::wstring wide(static_cast<size_t>(wideLen), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), inLen, wide.data(), wideLen);
  size_t pos = 0;
  while (pos < wide.size()) {
    size_t chunk = wide.size() - pos;
    if (chunk > 8192) {
      chunk = 8192;
      // Never split a surrogate pair between two writes.
      if (wide[pos + chunk - 1] >= 0xD800 && wide[pos + chunk - 1] <= 0xDBFF) --chunk;
    }
    DWORD written = 0;
    if (!WriteConsoleW(h, wide.data() + pos, static_cast<DWORD>(chunk), &written, nullptr) ||
        written == 0) {
      return;
    }
    pos += written;
  }
}

void writeStream(DWORD which, std::mutex& mu, std::string_view bytes) {
  std::lock_guard lock(mu);
  const HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  if (isConsole(h)) {
    writeConsole(h, bytes);
  } else {
    writeRaw(h, bytes);  // files and pipes get the bytes unchanged: "\n" stays "\n"
  }
}

}  // namespace

void initConsole() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The console code page stays as it is (it would outlive the process); writeConsole hands the
  // console UTF-16 instead.
  enableVirtualTerminal(GetStdHandle(STD_OUTPUT_HANDLE));
  enableVirtualTerminal(GetStdHandle(STD_ERROR_HANDLE));
}

bool stdoutIsTerminal() { return isConsole(GetStdHandle(STD_OUTPUT_HANDLE)); }

void writeStdout(std::string_view bytes) { writeStream(STD_OUTPUT_HANDLE, stdoutMu, bytes); }

void writeStderr(std::string_view bytes) { writeStream(STD_ERROR_HANDLE, stderrMu, bytes); }

long readStdin(char* buf, size_t n) {
  const HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return -1;
  const DWORD want = n > 1u << 20 ? 1u << 20 : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!ReadFile(h, buf, want, &got, nullptr)) {
    // The writer of a pipe went away: that is the end of input, not an error.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return static_cast<long>(got);
}

}  // namespace morvo::platform
