#include <winsock2.h>

#include <cstdint>
#include <mutex>

#include "platform/resolver.h"
#include "platform/system_text.h"

namespace morvo::platform {

void startResolver() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);  // kept for the process
  });
}

// The system's text in the user's language, as UTF-8 (never the ANSI code page).
std::string resolverErrorText(int rc) { return systemMessage(static_cast<uint32_t>(rc)); }

}  // namespace morvo::platform
