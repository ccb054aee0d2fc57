// Secrets for sessions: random identifiers from the kernel's CSPRNG and a comparison whose
// time does not depend on where two secrets differ. Thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace morvo::svc {

// bytes random bytes from getrandom(2), as 2*bytes lower-case hex digits.
std::expected<std::string, std::string> randomHex(std::size_t bytes);

// Equality in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace morvo::svc
