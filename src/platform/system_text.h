// Texts of the operating system's error codes, for the console. Windows only: the system's own
// messages come in the user's language, and they must reach the console as UTF-8 whatever the
// ANSI code page (a Chinese Windows would give GBK through the "A" functions).
#pragma once

#include <cstdint>
#include <string>

namespace morvo::platform {

// The system's message for an error code (Win32, Winsock or WinHTTP), in UTF-8, without the
// trailing line end; "error N" when the system has none.
std::string systemMessage(uint32_t code);

}  // namespace morvo::platform
