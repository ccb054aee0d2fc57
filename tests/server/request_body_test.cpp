/*
 * Table-driven checks of readStartBody and readReportBody: each JSON body either yields its fields
 * or is refused with status 400, a short error code and a non-empty message. A start body needs a
 * positive whole tier, and an oversized tier is capped at 1 << 30 rather than refused. A report
 * body needs sessionId and token as text, keeps integer counters, turns other kinds of counter
 * into nullopt, and marks a report with a reason as final.
 */
#include "server/request_body.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace morvo::svc {
namespace {

struct StartCase {
  const char* name;
  std::string body;
  const char* error;  // nullptr: accepted
  // Only checked for accepted cases; refused rows leave the tier at 0 and the ua null.
  int64_t tier;
  const char* ua;
};

TEST(ReadStartBody, Table) {
  const StartCase cases[] = {
      {"client's request", R"({"browserUa":"ua/1.2","tier":4000})", nullptr, 4000, "ua/1.2"},
      {"no browserUa", R"({"tier":1})", nullptr, 1, ""},
      {"other members ignored", R"({"tier":7,"x":[1,{}]})", nullptr, 7, ""},
      {"huge tier capped", R"({"tier":18446744073709551615})", nullptr, int64_t{1} << 30, ""},
      {"zero tier", R"({"tier":0})", "bad_tier", 0, nullptr},
      {"negative tier", R"({"tier":-3})", "bad_tier", 0, nullptr},
      {"fractional tier", R"({"tier":2.5})", "bad_tier", 0, nullptr},
      {"tier as text", R"({"tier":"5"})", "bad_tier", 0, nullptr},
      {"tier missing", "{}", "bad_tier", 0, nullptr},
      {"browserUa not a text", R"({"tier":5,"browserUa":7})", "bad_request", 0, nullptr},
      {"array", "[1]", "bad_json", 0, nullptr},
      {"null", "null", "bad_json", 0, nullptr},
      {"empty", "", "bad_json", 0, nullptr},
      {"cut short", R"({"tier":)", "bad_json", 0, nullptr},
      {"invalid UTF-8", "{\"tier\":1,\"browserUa\":\"\xff\"}", "bad_json", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = readStartBody(c.body);
    // A null error means the body must parse; otherwise the result must carry 400, the row's error
    // code and some message.
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->tier, c.tier);
      EXPECT_EQ(r->ua, c.ua);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().status, 400);
      EXPECT_EQ(r.error().error, c.error);
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

TEST(ReadReportBody, CountersPhaseAndReason) {
  // Each counter takes a different form: a negative value is kept, a value past int64 is clamped
  // to its maximum, and a fraction or text becomes nullopt. A reason that is not text is kept as
  // its compact JSON.
  const auto r = readReportBody(
      R"({"sessionId":"s","token":"t","opened":10,"failed":-1,"live":18446744073709551615,)"
      R"("broken":1.5,"rejected":"2","phase":"hold","reason":{"x":[1,2]}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sessionId, "s");
  EXPECT_EQ(r->token, "t");
  EXPECT_EQ(r->counters.opened, 10);
  EXPECT_EQ(r->counters.failed, -1);
  EXPECT_EQ(r->counters.live, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(r->counters.broken, std::nullopt);
  EXPECT_EQ(r->counters.rejected, std::nullopt);
  EXPECT_EQ(r->counters.rate, std::nullopt);
  EXPECT_EQ(r->counters.phase, "hold");
  EXPECT_TRUE(r->final);
  EXPECT_EQ(r->reason, R"({"x":[1,2]})");
  EXPECT_EQ(r->body.size(), 9u);  // every member, for the report log

  // A reason with no counters at all is enough for a final report.
  const auto plain = readReportBody(R"({"token":"t","sessionId":"s","reason":"signal"})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->final);
  EXPECT_EQ(plain->reason, "signal");

  // Counters with no reason leave the report running, not final.
  const auto running = readReportBody(R"({"token":"t","sessionId":"s","live":3})");
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->final);
  EXPECT_EQ(running->counters.live, 3);
}

TEST(ReadReportBody, Refusals) {
  // Both fields must be text; a number or null counts as absent, while a non-object or empty body
  // is refused earlier as bad_json.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "bad_json"},
      {"", "bad_json"},
      {R"({"sessionId":"s"})", "bad_request"},
      {R"({"token":"t"})", "bad_request"},
      {R"({"sessionId":"s","token":5})", "bad_request"},
      {R"({"sessionId":null,"token":"t"})", "bad_request"},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    const auto r = readReportBody(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().error, error);
  }
}

}  // namespace
}  // namespace morvo::svc
