// Session tokens of a fleet: a control node issues one per session, and the data node named in
// it checks a hello against it without asking the database. The token carries what the data
// node needs (its own node id, the session's end of life, its connection limit and
// reservation), signed with HMAC-SHA256 under the secret every node of the fleet shares:
//
//   <nodeId>.<expiresUnixSec>.<connLimit>.<reservation>.<64 hex digits of the MAC>
//
// The MAC covers the session id too, so a token is good for one session on one node only.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morvo::svc::fleet {

struct TokenClaims {
  std::string nodeId;
  int64_t expiresUnix = 0;  // seconds since the epoch, UTC; refused from this second on
  int64_t connLimit = 0;
  int64_t reservation = 0;
};

enum class TokenError { malformed, otherNode, badMac, expired };

// Node ids: 1..32 of [A-Za-z0-9_-], so a token stays one printable word of a hello line.
bool validNodeId(std::string_view id);

std::string makeToken(std::string_view secret, std::string_view sessionId,
                      const TokenClaims& claims);

// The claims of a token that was made under `secret` for `sessionId` (and for `node`, when
// given) and has not expired at `nowUnix`. The MAC is compared in constant time.
std::expected<TokenClaims, TokenError> checkToken(std::string_view secret,
                                                  std::string_view sessionId,
                                                  std::string_view token,
                                                  std::optional<std::string_view> node,
                                                  int64_t nowUnix);

}  // namespace morvo::svc::fleet
