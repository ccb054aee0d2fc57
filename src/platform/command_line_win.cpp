/*
 * Splits the process's UTF-16 command line with CommandLineToArgvW and converts each word to
 * UTF-8; if that split fails, the C runtime's argv is copied as it stands.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/command_line.h"

namespace morvo::platform {
namespace {

std::string toUTF8(const wchar_t* w) {
  const int wlen = static_cast<int>(wcslen(w));
  if (wlen == 0) return {};
  // With no output buffer, the first call only measures the UTF-8 length.
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, wlen, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, wlen, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(wargc));
  for (int i = 0; i < wargc; ++i) args.push_back(toUTF8(wargv[i]));
  LocalFree(wargv);
  return args;
}

}  // namespace morvo::platform
