/*
 * Turns a Windows error code into UTF-8 text. FormatMessageW looks in the system table first, then
 * in WinHTTP's module if it is loaded. The wide result is converted to UTF-8 with trailing line
 * ends and blanks trimmed, and "error N" is used when nothing remains.
 */
#include <windows.h>

#include "base/text.h"
#include "platform/system_text.h"

namespace morvo::platform {

std::string systemMessage(uint32_t code) {
  wchar_t* text = nullptr;
  const auto ask = [&](DWORD flags, const void* source) {
    return FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | flags,
                          source, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  };
  DWORD n = ask(FORMAT_MESSAGE_FROM_SYSTEM, nullptr);
  if (n == 0) {
    // WinHTTP's codes (12000..12199) live in its own module.
    if (HMODULE winhttp = GetModuleHandleW(L"winhttp.dll"); winhttp != nullptr)
      n = ask(FORMAT_MESSAGE_FROM_HMODULE, winhttp);
  }
  std::string out;
  if (n != 0 && text != nullptr) {
    // The first call only sizes the output for n wide characters, with no terminator; the second
    // call fills it.
    const int len =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  }
  // FORMAT_MESSAGE_ALLOCATE_BUFFER made the system allocate the text, so LocalFree releases it
  // whether or not it was converted.
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  if (out.empty()) out = strprintf("error %lu", static_cast<unsigned long>(code));
  return out;
}

}  // namespace morvo::platform
