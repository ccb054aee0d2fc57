/*
 * Tests the client's reporting: the JSON of status and final reports, the ten-second rule for a
 * lost server, one report round trip against the HTTP fixture, and the reporter loop's exit.
 * Round-trip tests script their own fixture namespace through Svc, point RunState.baseURL at it
 * and read back the fixture's request log, while FixedClock pins wall time so lastServerOK can be
 * compared exactly.
 */
#include "service/reporter.h"

#include <gtest/gtest.h>

#include <string>

#include "base/version.h"
#include "fixtures/fixture_client.h"
#include "service/json.h"

namespace morvo {
namespace {

using nlohmann::json;

// A run state whose API calls go to a fresh namespace of the HTTP fixture, where /api/report
// answers with the given status and body.
struct Svc {
  const testing::HttpFixture* fx;
  std::string id;
  bool answer(int status, const std::string& body) {
    // Scripts only /api/report in this namespace and passes the fixture's result through; callers
    // assert it.
    return fx->script(id, {{"/api/report", {{"status", status}, {"body", body}}}});
  }
  json log() const { return fx->log(id); }
  std::string baseURL() const { return fx->base() + "/t/" + id; }
};

void fillSession(RunState& rs) {
  rs.session.sessionId = "sid-1";
  rs.session.token = "tok<&>";
  rs.apiPrefix = "/api";
}

TEST(Reports, StatusReportReadsEveryCounterAndThePhase) {
  RunState rs;
  fillSession(rs);
  rs.opened = 10;
  rs.failed = 2;
  rs.live = 5;
  rs.broken = 3;
  rs.rejected = 1;
  rs.rate = 140;
  // A fresh RunState reports phase "init"; the expected text lists keys in sorted order and adds
  // the user agent as "ua".
  EXPECT_EQ(writeJSON(statusReport(rs)),
            R"({"broken":3,"failed":2,"live":5,"opened":10,"phase":"init","rate":140,)"
            R"("rejected":1,"sessionId":"sid-1","token":"tok\u003c\u0026\u003e","ua":")" +
                userAgent() + R"("})");
  rs.phase = kPhaseHold;
  rs.rate = 0;
  const JSONObject hold = statusReport(rs);
  EXPECT_EQ(std::get<std::string>(hold.at("phase")), "hold");
  EXPECT_EQ(std::get<int64_t>(hold.at("rate")), 0);
}

TEST(Reports, FinalReportHasReasonDoneAndLiveZeroButNoRate) {
  RunState rs;
  fillSession(rs);
  rs.opened = 300;
  rs.live = 280;
  rs.rate = 99;
  rs.broken = 7;
  rs.phase = kPhaseRelease;
  // Although live is 280 and rate 99, the final report forces live to 0 and phase to "done",
  // leaves rate out and adds the given reason.
  EXPECT_EQ(writeJSON(finalReport(rs, "client_interrupt")),
            R"({"broken":7,"failed":0,"live":0,"opened":300,"phase":"done",)"
            R"("reason":"client_interrupt","rejected":0,"sessionId":"sid-1",)"
            R"("token":"tok\u003c\u0026\u003e","ua":")" +
                userAgent() + R"("})");
}

TEST(Reports, LostOnlyPastTenWholeSeconds) {
  const struct {
    int64_t now, last;
    bool lost;
  } cases[] = {{1000, 990, false}, {1000, 989, true}, {1000, 1000, false}, {1000, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now - c.last);
    EXPECT_EQ(serverLost(c.now, c.last), c.lost);
  }
}

// A clock that stands at 5000 s of wall time.
struct FixedClock final : Clock {
  // 5000 s in nanoseconds; the tests below expect lastServerOK to hold whole seconds, hence 5000.
  int64_t wallNs() override { return 5000'000'000'000; }
  int64_t monoNs() override { return 0; }
  void sleepUntilMono(int64_t) override {}
};
FixedClock fixedNow;

TEST(Reports, AnsweredReportRefreshesLastServerOKWhateverTheStatus) {
  MORVO_REQUIRE_FIXTURE(fx);
  Svc svc{fx, fx->newId()};
  ASSERT_TRUE(svc.answer(503, R"({"error":"busy"})"));  // a JSON object with an error status counts
  RunState rs;
  fillSession(rs);
  rs.baseURL = svc.baseURL();
  rs.lastServerOK = 1;
  EXPECT_EQ(reportOnce(rs, fixedNow), ReportOutcome::answered);
  EXPECT_EQ(rs.lastServerOK.load(), 5000);
  const json log = svc.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["target"], "/t/" + svc.id + "/api/report");
  EXPECT_EQ(log[0]["body"], writeJSON(statusReport(rs)));
}

TEST(Reports, FailedReportIsLostOnlyAfterTenSeconds) {
  MORVO_REQUIRE_FIXTURE(fx);
  Svc svc{fx, fx->newId()};
  ASSERT_TRUE(svc.answer(200, "<html>not json</html>"));  // an unreadable answer is a failure
  const struct {
    int64_t lastOK;
    ReportOutcome want;
  } cases[] = {{4990, ReportOutcome::failed}, {4989, ReportOutcome::lost}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastOK);
    RunState rs;
    fillSession(rs);
    rs.baseURL = svc.baseURL();
    rs.lastServerOK = c.lastOK;
    EXPECT_EQ(reportOnce(rs, fixedNow), c.want);
    EXPECT_EQ(rs.lastServerOK.load(), c.lastOK);  // a failure never refreshes it
  }
}

TEST(Reports, ReporterEndsWhenStoppingIsSetAndSendsNothing) {
  MORVO_REQUIRE_FIXTURE(fx);
  Svc svc{fx, fx->newId()};
  RunState rs;
  fillSession(rs);
  rs.baseURL = svc.baseURL();
  rs.stopping = true;
  // The release callback fails the test if called; with stopping already set, the loop must return
  // without posting or releasing.
  reporter(rs, systemClock(), [](std::string_view) { ADD_FAILURE() << "no release"; });
  EXPECT_TRUE(svc.log().empty());
}

}  // namespace
}  // namespace morvo
