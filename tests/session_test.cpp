/*
 * Exercises the session-start path from the request body to the stored session. sessionRequest
 * gives the JSON that is sent, readAnswer parses a reply, refusalReason and fillSession read it,
 * and portRangeProblem checks the port range it carries. obtainSession runs these steps against a
 * scripted fixture service and returns either a startResp or the exact line to print. startSession
 * stores the result and the time of contact in RunState, and exitOnFailure turns a failure into
 * exit status 1. Fixture cases pass through MORVO_REQUIRE_FIXTURE and give each case a fresh
 * script id, so its answers and request log stay apart.
 */
#include "service/session.h"

#include "app/exit.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/version.h"
#include "fixtures/fixture_client.h"

namespace morvo {
namespace {

using nlohmann::json;

// A body that does not parse fails the current test but still yields a default Answer, so the
// table loop goes on with the remaining cases.
Answer answerOf(const char* body) {
  auto a = readAnswer(body);
  EXPECT_TRUE(a.has_value()) << body;
  return a.value_or(Answer{});
}

// The serialized key order is fixed: browserUa comes before tier, and the cap goes out under the
// name tier. Both 4000 and 20000 pass through unchanged.
TEST(SessionRequest, SendsBrowserUaFirstAndTheClampedCap) {
  RunState rs;
  rs.settings.cap = 4000;
  EXPECT_EQ(writeJSON(sessionRequest(rs)), "{\"browserUa\":\"" + userAgent() + "\",\"tier\":4000}");
  rs.settings.cap = 20000;
  EXPECT_EQ(writeJSON(sessionRequest(rs)), "{\"browserUa\":\"" + userAgent() + "\",\"tier\":20000}");
}

// Only the exact lowercase key error holding a non-empty text counts as a refusal, and message
// replaces that text only when message is itself a non-empty text. fillSession fills its error
// field from any case variant, but here an Error key gives no reason.
TEST(RefusalReason, ExactErrorKeyAsNonEmptyTextWithMessagePreferred) {
  const struct {
    const char* body;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"error":"full","message":"服务繁忙"})", "服务繁忙"},
      {R"({"error":"full"})", "full"},
      {R"({"error":"full","message":""})", "full"},
      {R"({"error":"full","message":42})", "full"},
      {R"({"error":"full","message":null})", "full"},
      {R"({"error":""})", std::nullopt},
      {R"({"error":7,"message":"m"})", std::nullopt},
      {R"({"error":true})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {R"({"error":{"a":1}})", std::nullopt},
      {R"({"error":["x"]})", std::nullopt},
      {R"({"Error":"full","message":"m"})", std::nullopt},
      {R"({"message":"m"})", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalReason(answerOf(c.body)), c.want) << c.body;
}

// Matching ignores ASCII case and also folds two non-ASCII code points: U+017F to s and U+212A to
// k, each only where the field has that letter. The key must fold to the whole field, so an extra
// trailing character, an underscore or an empty key fails.
TEST(KeyMatchesField, SimpleCaseFoldingOnly) {
  const struct {
    const char* key;
    const char* field;
    bool want;
  } cases[] = {
      {"sessionId", "sessionId", true},
      {"SessionID", "sessionId", true},
      {"SESSIONID", "sessionId", true},
      {"Token", "token", true},
      {"session_id", "sessionId", false},
      {"sessionIdx", "sessionId", false},
      {"session", "sessionId", false},
      {"\xC5\xBF" "essionId", "sessionId", true},    // U+017F long s
      {"to\xE2\x84\xAA" "en", "token", true},       // U+212A Kelvin sign
      {"\xE2\x84\xAA" "oken", "token", false},      // Kelvin is k, not t
      {"ho\xC5\xBF" "t", "host", true},
      {"tier\xC5\xBF", "tier", false},
      {"port\xC3\x9F" "ase", "portBase", false},    // other non-ASCII letters never match
      {"", "tier", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keyMatchesField(c.key, c.field), c.want) << c.key << " ~ " << c.field;
}

// Each known field takes the value of any key that folds to its name, but only when the JSON type
// fits; a misfit or a null leaves the field as it was. Integers must be whole and within signed 64
// bits: 1.0 gives 1, -0.0 gives 0, and 20000.5 and 1e19 are passed over, while 9007199254740993
// already arrives rounded to 9007199254740992. Keys are visited in byte order, so SESSIONID is
// read before sessionId and the later key overwrites it, but a later misfit keeps the earlier
// value.
TEST(FillSession, MatchesKeysAndPassesOverValuesThatDoNotFit) {
  const struct {
    const char* name;
    const char* body;
    startResp want;
  } cases[] = {
      {"all fields",
       R"({"sessionId":"s1","token":"t1","tier":4000,"holdSec":8,"portBase":20000,"portCount":500,"host":"dp.example","error":""})",
       {"s1", "t1", 4000, 8, 20000, 500, "dp.example", ""}},
      {"case variants", R"({"SessionID":"s","TOKEN":"t","PortCount":3,"Host":"h"})", {"s", "t", 0, 0, 0, 3, "h", ""}},
      {"text where an integer belongs", R"({"portBase":"20000","portCount":5,"token":"t"})", {"", "t", 0, 0, 0, 5, "", ""}},
      {"number or boolean where a text belongs", R"({"sessionId":12,"token":true,"host":"h"})", {"", "", 0, 0, 0, 0, "h", ""}},
      {"objects and arrays anywhere", R"({"sessionId":{"a":1},"portBase":[1],"tier":2})", {"", "", 2, 0, 0, 0, "", ""}},
      {"fractions", R"({"portBase":20000.5,"portCount":1.0,"holdSec":-0.0})", {"", "", 0, 0, 0, 1, "", ""}},
      {"signed 64-bit range", R"({"tier":-9223372036854775808,"holdSec":9223372036854775807,"portBase":1e19,"portCount":-1e19})",
       // holdSec arrives as the double 2^63, outside the range; tier is -2^63 exactly
       {"", "", INT64_MIN, 0, 0, 0, "", ""}},
      {"whole numbers beyond 2^53 round", R"({"portBase":9007199254740993})", {"", "", 0, 0, 9007199254740992, 0, "", ""}},
      {"exponent form is no integer", R"({"portBase":1e21,"portCount":2})", {"", "", 0, 0, 0, 2, "", ""}},
      {"null passed over", R"({"sessionId":null,"portBase":null,"token":"t"})", {"", "t", 0, 0, 0, 0, "", ""}},
      {"later key in byte order wins", R"({"sessionId":"lower","SESSIONID":"upper"})", {"lower", "", 0, 0, 0, 0, "", ""}},
      {"a later misfit keeps the earlier value", R"({"TOKEN":"kept","token":5})", {"", "kept", 0, 0, 0, 0, "", ""}},
      {"unknown keys ignored", R"({"message":"hi","session_id":"x","extra":1})", {}},
      {"error field filled from any case", R"({"Error":"e"})", {"", "", 0, 0, 0, 0, "", "e"}},
      {"null answer", "null", {}},
  };
  // Fields are compared one by one, so a failure names both the field and the case.
  for (const auto& c : cases) {
    const startResp got = fillSession(answerOf(c.body));
    EXPECT_EQ(got.sessionId, c.want.sessionId) << c.name;
    EXPECT_EQ(got.token, c.want.token) << c.name;
    EXPECT_EQ(got.tier, c.want.tier) << c.name;
    EXPECT_EQ(got.holdSec, c.want.holdSec) << c.name;
    EXPECT_EQ(got.portBase, c.want.portBase) << c.name;
    EXPECT_EQ(got.portCount, c.want.portCount) << c.name;
    EXPECT_EQ(got.host, c.want.host) << c.name;
    EXPECT_EQ(got.error, c.want.error) << c.name;
  }
}

// A range passes when the count is at least 1 and base through base+count-1 all lie in 1..65535,
// and a bad count is reported before the bounds. For example, 65530 with 10 reaches 65539 and
// fails. INT64_MAX with 5 shows an upper end of INT64_MAX, not a wrapped value.
TEST(PortRangeProblem, RefusesRangesThatCannotBeDialled) {
  const struct {
    int64_t base, count;
    const char* want;  // nullptr: fine
  } cases[] = {
      {20000, 1, nullptr},
      {1, 65535, nullptr},
      {65535, 1, nullptr},
      {20000, 0, " ✗ 服务器下发的端口范围无效：端口数为 0，至少需要 1 个端口\n"},
      {20000, -5, " ✗ 服务器下发的端口范围无效：端口数为 -5，至少需要 1 个端口\n"},
      {0, 10, " ✗ 服务器下发的端口范围无效：0..9 超出 1..65535\n"},
      {65530, 10, " ✗ 服务器下发的端口范围无效：65530..65539 超出 1..65535\n"},
      {-3, 2, " ✗ 服务器下发的端口范围无效：-3..-2 超出 1..65535\n"},
      {INT64_MAX, 5, " ✗ 服务器下发的端口范围无效：9223372036854775807..9223372036854775807 超出 1..65535\n"},
  };
  for (const auto& c : cases) {
    startResp s;
    s.portBase = c.base;
    s.portCount = c.count;
    const auto got = portRangeProblem(s);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.base << "+" << c.count;
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.base << "+" << c.count;
    }
  }
}

// Each row scripts one answer for /api/start, then checks the result and the single request that
// was made. A refusal text wins even with status 403. An error value that is not text lets the
// session through. An HTML page or an empty body gives the generic prefix. {} ends at the
// port-range check because portCount stays 0.
TEST(ObtainSession, RequestAndEachOutcomeAgainstAService) {
  MORVO_REQUIRE_FIXTURE(fx);
  const struct {
    const char* name;
    json answer;
    const char* wantError;  // exact line, or a prefix when it ends with "："
    const char* wantSessionId;
  } cases[] = {
      {"session", {{"body", R"({"sessionId":"abc","token":"tk","portBase":20000,"portCount":1,"host":""})"}}, nullptr, "abc"},
      {"refusal with error status", {{"status", 403}, {"body", R"({"error":"quota","message":"今日次数已用完"})"}},
       " ✗ 服务器拒绝： 今日次数已用完\n", nullptr},
      {"refusal without message", {{"body", R"({"error":"quota"})"}}, " ✗ 服务器拒绝： quota\n", nullptr},
      {"error of another kind is no refusal", {{"body", R"({"error":true,"sessionId":"s","portBase":1,"portCount":2})"}}, nullptr, "s"},
      {"HTML error page", {{"status", 500}, {"body", "<html>bad gateway</html>"}, {"contentType", "text/html"}},
       " ✗ 无法申请测试会话： ", nullptr},
      {"empty body", {{"body", ""}}, " ✗ 无法申请测试会话： ", nullptr},
      {"no port range", {{"body", "{}"}}, " ✗ 服务器下发的端口范围无效：端口数为 0，至少需要 1 个端口\n", nullptr},
  };
  for (const auto& c : cases) {
    const std::string id = fx->newId();
    ASSERT_TRUE(fx->script(id, {{"/api/start", c.answer}})) << c.name;
    RunState rs;
    // The /t/<id> prefix routes the calls to this case's script, and with apiPrefix /api the
    // request goes to /api/start.
    rs.baseURL = fx->base() + "/t/" + id;
    rs.apiPrefix = "/api";
    rs.settings.cap = 4000;
    const auto got = obtainSession(rs);
    if (c.wantError == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(got->sessionId, c.wantSessionId) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      const std::string want = c.wantError;
      // The check looks for the full-width colon followed by a space. The variable part must add
      // at least one character before the final newline, so a bare prefix plus a newline fails.
      if (want.ends_with("： ")) {
        EXPECT_TRUE(got.error().starts_with(want) && got.error().size() > want.size() + 1 &&
                    got.error().ends_with("\n"))
            << c.name << ": " << got.error();
      } else {
        EXPECT_EQ(got.error(), want) << c.name;
      }
    }
    const json log = fx->log(id);
    ASSERT_EQ(log.size(), 1u) << c.name;  // one request, no retry
    EXPECT_EQ(log[0]["method"], "POST") << c.name;
    // The body must match sessionRequest for cap 4000 on every outcome, refusals included.
    EXPECT_EQ(log[0]["body"], "{\"browserUa\":\"" + userAgent() + "\",\"tier\":4000}") << c.name;
  }
}

// Without apiPrefix the request goes to /start. The SessionID key still fills sessionId, and
// lastServerOK must lie between the wall seconds read before and after the call.
TEST(StartSession, StoresTheSessionAndTheMomentOfContact) {
  MORVO_REQUIRE_FIXTURE(fx);
  const std::string id = fx->newId();
  ASSERT_TRUE(fx->script(id, {{"/start", {{"body", R"({"SessionID":"x1","token":"t","portBase":30000,"portCount":10})"}}}}));
  RunState rs;
  rs.baseURL = fx->base() + "/t/" + id;
  rs.settings.cap = 100;
  const int64_t before = wallNowSec();
  EXPECT_TRUE(startSession(rs).has_value());
  EXPECT_EQ(rs.session.sessionId, "x1");
  EXPECT_EQ(rs.session.portBase, 30000);
  EXPECT_EQ(rs.session.portCount, 10);
  EXPECT_GE(rs.lastServerOK.load(), before);
  EXPECT_LE(rs.lastServerOK.load(), wallNowSec());
}

// The test relies on nothing answering at port 1 on the loopback address, so startSession fails
// and exitOnFailure must end the child with status 1. The threadsafe style runs the child as a
// fresh execution of this binary.
TEST(StartSessionDeathTest, FailureEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RunState rs;
  rs.baseURL = "http://127.0.0.1:1";
  rs.settings.cap = 4000;
  EXPECT_EXIT(exitOnFailure(rs, startSession(rs)), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace morvo
