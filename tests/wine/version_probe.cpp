// Reads a program's version information and manifest the way Windows does (version.dll and the
// resource loader), and prints what it finds as key=value lines in UTF-8, for check_exe.py to
// compare with what the file holds.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Measures first and then converts. With n = -1, the count includes the terminator, which is
// dropped afterwards. A failed conversion yields an empty string.
std::string utf8(const wchar_t* w, int n = -1) {
  const int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
  if (n < 0 && !out.empty()) out.pop_back();  // the terminator
  return out;
}

void put(const std::string& key, const std::string& value) {
  // Each value goes on one line, so any value holding a newline must be escaped before it reaches
  // here.
  const std::string line = key + "=" + value + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: version_probe FILE\n", stderr);
    return 2;
  }
  const wchar_t* file = argv[1];
  DWORD ignored = 0;
  // A size of 0 means the file has no readable version resource.
  const DWORD size = GetFileVersionInfoSizeW(file, &ignored);
  if (size == 0) {
    std::fprintf(stderr, "no version information (error %lu)\n", GetLastError());
    return 1;
  }
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(file, 0, size, block.data())) return 1;

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The root path "\\" returns the fixed, language-neutral VS_FIXEDFILEINFO block.
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || !fixed) {
    return 1;
  }
  auto quad = [](DWORD ms, DWORD ls) {
    return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." +
           std::to_string(HIWORD(ls)) + "." + std::to_string(LOWORD(ls));
  };
  put("FixedFileVersion", quad(fixed->dwFileVersionMS, fixed->dwFileVersionLS));
  put("FixedProductVersion", quad(fixed->dwProductVersionMS, fixed->dwProductVersionLS));

  WORD* pairs = nullptr;
  std::string translations;
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pairs),
                     &len)) {
    // len is in bytes, and each translation is a pair of WORDs (language, code page). The bound
    // skips a trailing half pair.
    for (UINT i = 0; i + 1 < len / sizeof(WORD); i += 2) {
      char buf[32];
      // Prints the language as four hex digits and the code page in decimal, with a comma between
      // pairs.
      std::snprintf(buf, sizeof buf, "%s%04x:%u", translations.empty() ? "" : ",", pairs[i],
                    pairs[i + 1]);
      translations += buf;
    }
  }
  put("Translations", translations);

  const struct {
    const char* name;
    const wchar_t* table;
  } tables[] = {{"zh", L"080404b0"}, {"en", L"040904b0"}};
  const wchar_t* keys[] = {L"FileDescription",  L"FileVersion", L"InternalName",
                           L"OriginalFilename", L"ProductName", L"ProductVersion"};
  for (const auto& t : tables) {
    for (const wchar_t* key : keys) {
      const std::wstring path = std::wstring(L"\\StringFileInfo\\") + t.table + L"\\" + key;
      wchar_t* text = nullptr;
      // Keys missing from a table are skipped, so the output lists only the strings that are
      // present.
      if (VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&text), &len) &&
          text) {
        put(std::string(t.name) + "." + utf8(key), utf8(text));
      }
    }
  }

  // The manifest as the loader finds it: resource 1 of type RT_MANIFEST.
  HMODULE image = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (image) {
    // Resource type 24 is RT_MANIFEST.
    HRSRC res = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    HGLOBAL loaded = res ? LoadResource(image, res) : nullptr;
    const char* bytes = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    if (bytes) {
      // Resource data is not NUL-terminated, so the length comes from SizeofResource.
      std::string text(bytes, SizeofResource(image, res));
      std::string escaped;
      // Newlines become the two characters \n so the manifest fits on one key=value line. Carriage
      // returns pass through unchanged.
      for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
      put("Manifest", escaped);
    }
    FreeLibrary(image);
  }
  return 0;
}
