/*
 * Draws bytes from getrandom(2) and hex-encodes them with the high nibble first, so byte 0xa5
 * becomes "a5". constantTimeEqual compares two strings with a loop whose length depends only on
 * the second argument.
 */
#include "server/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace morvo::svc {

std::expected<std::string, std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    // getrandom may return fewer bytes than asked. The loop resumes at the offset reached and
    // retries calls interrupted by a signal.
    const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Walk the expected secret's length whatever the other side holds.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  // Example: a="ab" and b="abc". The length mismatch already sets diff, the loop still runs three
  // times, and the missing a[2] is read as 0.
  const std::size_t n = b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    diff |= x ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

}  // namespace morvo::svc
