/*
 * Builds and checks fleet session tokens. makeToken writes the four claims as dot-separated text
 * and appends macHex, the lowercase hex of an HMAC-SHA256 over a versioned message that holds the
 * session id and the same claims. checkToken splits a token into exactly five parts and validates
 * the node id and the three numbers with number(). It then recomputes macHex from the parsed
 * claims and compares it with the fifth part in constant time, and only after that checks node and
 * expiry. Both sides derive the MAC from the same macHex, so changing its message layout makes
 * every token already issued invalid.
 */
#include "server/fleet/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <vector>

namespace morvo::svc::fleet {
namespace {

// SHA-256 gives 32 bytes, and each is written as two hex digits.
constexpr std::size_t kMacHex = 64;
// Numbers in a token stay far below this, and so does the whole hello line.
constexpr std::size_t kMaxNumberDigits = 12;

// For session s1, node n1, expiry 100, limit 4 and reservation 2, the signed text is the fixed
// label followed by "s1\nn1\n100\n4\n2".
std::string macHex(std::string_view secret, std::string_view sessionId, const TokenClaims& c) {
  // Fields joined by a byte none of them can hold, so no two claims sign the same text.
  std::string msg = "morvo-fleet-token-1\n";
  msg.append(sessionId).append("\n").append(c.nodeId).append("\n");
  msg += std::to_string(c.expiresUnix) + "\n" + std::to_string(c.connLimit) + "\n" +
         std::to_string(c.reservation);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // HMAC takes the key length as int, so secret.size() is narrowed; len receives the digest
  // length, which is 32 for SHA-256.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md.data(), &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // The high nibble comes first, so a byte 0xAB becomes "ab".
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

// Only 1 to 12 ASCII digits pass, with no sign or space, so the value always fits int64_t and
// from_chars has nothing left to reject.
std::optional<int64_t> number(std::string_view s) {
  if (s.empty() || s.size() > kMaxNumberDigits) return std::nullopt;
  for (char ch : s)
    if (ch < '0' || ch > '9') return std::nullopt;
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

// The '.' separator and spaces are excluded here, so a node id can never split a token's fields or
// a hello line's words.
bool validNodeId(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The field order is the one checkToken reads back: parts[0] is the node, 1 the expiry, 2 the
// limit, 3 the reservation and 4 the MAC.
std::string makeToken(std::string_view secret, std::string_view sessionId,
                      const TokenClaims& c) {
  return c.nodeId + "." + std::to_string(c.expiresUnix) + "." + std::to_string(c.connLimit) +
         "." + std::to_string(c.reservation) + "." + macHex(secret, sessionId, c);
}

std::expected<TokenClaims, TokenError> checkToken(std::string_view secret,
                                                  std::string_view sessionId,
                                                  std::string_view token,
                                                  std::optional<std::string_view> node,
                                                  int64_t nowUnix) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  // Takes at most five pieces, and anything after the fourth dot stays in the fifth, so extra dots
  // fail the parts[4] test below; "n.1.2.3.ab" gives five parts, while "n.1.2" gives three and is
  // malformed.
  while (parts.size() < 5) {
    const auto dot = token.find('.', from);
    if (dot == std::string_view::npos) {
      parts.push_back(token.substr(from));
      break;
    }
    parts.push_back(token.substr(from, dot - from));
    from = dot + 1;
  }
  if (parts.size() != 5 || parts[4].find('.') != std::string_view::npos)
    return std::unexpected(TokenError::malformed);
  const auto expires = number(parts[1]);
  const auto limit = number(parts[2]);
  const auto reservation = number(parts[3]);
  if (!validNodeId(parts[0]) || !expires || !limit || !reservation || parts[4].size() != kMacHex)
    return std::unexpected(TokenError::malformed);
  // The claims come from the token's own text, and only the MAC recomputed over them with the
  // secret and session id ties them to this session.
  TokenClaims c{std::string(parts[0]), *expires, *limit, *reservation};
  const std::string want = macHex(secret, sessionId, c);
  if (CRYPTO_memcmp(want.data(), parts[4].data(), kMacHex) != 0)
    return std::unexpected(TokenError::badMac);
  // Checked after the MAC: only a genuine token learns which node or time it was made for.
  if (node && *node != c.nodeId) return std::unexpected(TokenError::otherNode);
  // Expiry is exclusive: when nowUnix equals expiresUnix, the token is already refused.
  if (nowUnix >= c.expiresUnix) return std::unexpected(TokenError::expired);
  return c;
}

}  // namespace morvo::svc::fleet
