/*
 * Tests makeToken and checkToken together: a token made from a secret, a session id and claims
 * must come back through checkToken with the same claims, hold no space or line break, and fit a
 * 256-byte hello line. Any change to the secret, session, claims or MAC, a check at or after
 * expiry, another node, or a broken shape must be refused with the matching TokenError.
 * validNodeId is held to the short plain words the cases show.
 */
#include "server/fleet/token.h"

#include <gtest/gtest.h>

namespace morvo::svc::fleet {
namespace {

constexpr std::string_view kSecret = "0123456789abcdef-fleet-secret";
constexpr std::string_view kSession = "5f0c6a1e9b2d4c7f8a3e1d0b9c8a7f6e";
constexpr int64_t kNow = 1'800'000'000;

// Expiry is 600 s after kNow, so the check at kNow + 600 falls on the boundary second.
const TokenClaims kClaims{"10-0-0-2-20000", kNow + 600, 4400, 4000};

TEST(FleetToken, RoundTripsItsClaimsAndStaysOneHelloWord) {
  const std::string t = makeToken(kSecret, kSession, kClaims);
  EXPECT_EQ(t.find_first_of(" \r\n"), std::string::npos);
  // The hello line "RYMORVO1 <id> <token>\n" must fit the data plane's 256 bytes even with
  // the longest node id and numbers.
  const TokenClaims longest{std::string(32, 'n'), 999'999'999'999, 999'999'999'999,
                            999'999'999'999};
  // The 9 is the eight-byte magic and its space, then the 32-byte session id, a space, the token
  // and the newline; the sum must stay below 256.
  EXPECT_LT(9 + kSession.size() + 1 + makeToken(kSecret, kSession, longest).size() + 1, 256u);
  auto c = checkToken(kSecret, kSession, t, std::string_view("10-0-0-2-20000"), kNow);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nodeId, kClaims.nodeId);
  EXPECT_EQ(c->expiresUnix, kClaims.expiresUnix);
  EXPECT_EQ(c->connLimit, kClaims.connLimit);
  EXPECT_EQ(c->reservation, kClaims.reservation);
  // A control node checks without naming a node.
  EXPECT_TRUE(checkToken(kSecret, kSession, t, std::nullopt, kNow));
}

TEST(FleetToken, RefusesEveryTokenNotMadeForThisSessionNodeAndTime) {
  const std::string good = makeToken(kSecret, kSession, kClaims);
  auto tampered = [&](std::size_t at, char with) {
    std::string t = good;
    t[at] = with;
    return t;
  };
  // The claims changed in place: a bigger reservation, a later expiry, another node.
  std::string moreRoom = good;
  // These edits keep the dot-separated decimal fields the same length, so each refusal must come
  // from the MAC, not from the shape.
  moreRoom.replace(moreRoom.find(".4400."), 6, ".9400.");
  std::string later = good;
  // kNow + 600 and kNow + 900 both have 10 digits, so the replacement keeps the token's length.
  later.replace(later.find(std::to_string(kNow + 600)), 10, std::to_string(kNow + 900));
  std::string moved = good;
  // The token begins with the node id, so its first 8 bytes become another node's prefix.
  moved.replace(0, 8, "10-0-0-3");
  // The last byte is set to whichever of '0' or '1' differs from it, so the MAC always changes.
  const std::string macLast = tampered(good.size() - 1, good.back() == '0' ? '1' : '0');
  // A valid MAC for another node yields otherNode, while a renamed node or another session yields
  // badMac, so the session id enters the MAC without being a field; a MAC two bytes short or a
  // signed number yields malformed rather than badMac.
  const struct {
    const char* what;
    std::string secret, session, token;
    std::optional<std::string> node;
    int64_t now;
    TokenError want;
  } cases[] = {
      {"another node's token", std::string(kSecret), std::string(kSession), good,
       "10-0-0-3-20000", kNow, TokenError::otherNode},
      {"another session's token", std::string(kSecret), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", good,
       std::nullopt, kNow, TokenError::badMac},
      {"expired exactly at its second", std::string(kSecret), std::string(kSession), good,
       std::nullopt, kNow + 600, TokenError::expired},
      {"expired long ago", std::string(kSecret), std::string(kSession), good,
       std::string(kClaims.nodeId), kNow + 100000, TokenError::expired},
      {"another fleet's secret", "another-secret-of-16+", std::string(kSession), good,
       std::nullopt, kNow, TokenError::badMac},
      {"reservation raised", std::string(kSecret), std::string(kSession), moreRoom,
       std::nullopt, kNow, TokenError::badMac},
      {"expiry moved", std::string(kSecret), std::string(kSession), later, std::nullopt, kNow,
       TokenError::badMac},
      {"node renamed", std::string(kSecret), std::string(kSession), moved,
       std::string("10-0-0-3-20000"), kNow, TokenError::badMac},
      {"MAC digit flipped", std::string(kSecret), std::string(kSession), macLast, std::nullopt,
       kNow, TokenError::badMac},
      {"MAC cut short", std::string(kSecret), std::string(kSession),
       good.substr(0, good.size() - 2), std::nullopt, kNow, TokenError::malformed},
      {"a single-node token", std::string(kSecret), std::string(kSession),
       std::string(64, 'a'), std::nullopt, kNow, TokenError::malformed},
      {"extra field", std::string(kSecret), std::string(kSession), "x." + good, std::nullopt,
       kNow, TokenError::malformed},
      {"signed number", std::string(kSecret), std::string(kSession),
       "n.-1.4400.4000." + std::string(64, '0'), std::nullopt, kNow, TokenError::malformed},
      {"empty", std::string(kSecret), std::string(kSession), "", std::nullopt, kNow,
       TokenError::malformed},
  };
  for (const auto& c : cases) {
    // The string_view points into c.node, which lives through the whole call.
    std::optional<std::string_view> node;
    if (c.node) node = *c.node;
    auto got = checkToken(c.secret, c.session, c.token, node, c.now);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.want) << c.what;
  }
}

// Letters, digits, dash and underscore pass, from 1 up to 32 bytes as the last pair shows; dots,
// spaces, slashes and non-ASCII bytes are refused, and the dot is also the token's field
// separator.
TEST(FleetToken, NodeIdsAreShortPlainWords) {
  for (const char* ok : {"a", "10-0-0-2-20000", "node_7", "A-Z_0"}) EXPECT_TRUE(validNodeId(ok)) << ok;
  for (const char* bad : {"", "a.b", "a b", "\xc3\xa4", "x/y"})
    EXPECT_FALSE(validNodeId(bad)) << bad;
  EXPECT_TRUE(validNodeId(std::string(32, 'x')));
  EXPECT_FALSE(validNodeId(std::string(33, 'x')));
}

}  // namespace
}  // namespace morvo::svc::fleet
