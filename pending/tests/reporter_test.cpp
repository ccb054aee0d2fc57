/*
 * Tests for the client's reporting. They check the exact JSON of the status and final reports, the
 * ten-second threshold of serverLost(), and how reportOnce() sorts answers from a FakeService into
 * answered, failed or lost. They also check that reporter() sends nothing once stopping is set.
 */
#include "service/reporter.h"

#include <gtest/gtest.h>

#include <string>

#include "control/version.h"
#include "fake_service.h"
#include "service/json.h"

namespace morvo {
namespace {

using testing::FakeService;

void fillSession(RunState& rs) {
  rs.session.sessionId = "sid-1";
  rs.session.token = "tok<&>";
  rs.apiPrefix = "/api";
}

// Keys in the expected text are in alphabetical order. A fresh RunState reports phase "init".
TEST(Reports, StatusReportReadsEveryCounterAndThePhase) {
  RunState rs;
  fillSession(rs);
  rs.opened = 10;
  rs.failed = 2;
  rs.live = 5;
  rs.broken = 3;
  rs.rejected = 1;
  rs.rate = 140;
  EXPECT_EQ(writeJson(statusReport(rs)),
            R"({"broken":3,"failed":2,"live":5,"opened":10,"phase":"init","rate":140,)"
            R"("rejected":1,"sessionId":"sid-1","token":"tok\u003c\u0026\u003e","ua":")" +
                userAgent() + R"("})");
  // The second half reads fields from the object itself, so it does not depend on how the JSON is
  // written.
  rs.phase = kPhaseHold;
  rs.rate = 0;
  const JsonObject hold = statusReport(rs);
  EXPECT_EQ(std::get<std::string>(hold.at("phase")), "hold");
  EXPECT_EQ(std::get<int64_t>(hold.at("rate")), 0);
}

// Live is set to 280 and the phase to release, yet the report carries live 0 and phase "done". It
// has a reason and no rate key.
TEST(Reports, FinalReportHasReasonDoneAndLiveZeroButNoRate) {
  RunState rs;
  fillSession(rs);
  rs.opened = 300;
  rs.live = 280;
  rs.rate = 99;
  rs.broken = 7;
  rs.phase = kPhaseRelease;
  EXPECT_EQ(writeJson(finalReport(rs, "client_interrupt")),
            R"({"broken":7,"failed":0,"live":0,"opened":300,"phase":"done",)"
            R"("reason":"client_interrupt","rejected":0,"sessionId":"sid-1",)"
            R"("token":"tok\u003c\u0026\u003e","ua":")" +
                userAgent() + R"("})");
}

// The differences are 10, 11, 0 and 1000 seconds. Only a gap of more than 10 counts as lost, so
// exactly 10 does not.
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

// A fixed clock, so the expected lastServerOK is exactly 5000.
int64_t fixedNow() { return 5000; }

TEST(Reports, AnsweredReportRefreshesLastServerOKWhateverTheStatus) {
  FakeService svc;
  RunState rs;
  fillSession(rs);
  rs.baseURL = svc.baseURL();
  rs.lastServerOK = 1;
  svc.answer(503, R"({"error":"busy"})");  // a JSON object with an error status still counts
  EXPECT_EQ(reportOnce(rs, &fixedNow), ReportOutcome::answered);
  EXPECT_EQ(rs.lastServerOK.load(), 5000);
  ASSERT_EQ(svc.bodies().size(), 1u);
  EXPECT_NE(svc.bodies()[0].find(R"("phase":"init")"), std::string::npos);
  EXPECT_EQ(svc.userAgents()[0], userAgent());
}

// With now at 5000, a lastOK of 4990 is 10 seconds back and only failed. A lastOK of 4989 is 11
// seconds back and lost.
TEST(Reports, FailedReportIsLostOnlyAfterTenSeconds) {
  FakeService svc;
  svc.answer(200, "<html>not json</html>");  // an unreadable answer is a failed call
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
    EXPECT_EQ(reportOnce(rs, &fixedNow), c.want);
    EXPECT_EQ(rs.lastServerOK.load(), c.lastOK);  // a failure never refreshes it
  }
}

// Stopping is set before reporter() runs, so it must return without posting a single report.
TEST(Reports, ReporterEndsWhenStoppingIsSetAndSendsNothing) {
  FakeService svc;
  RunState rs;
  fillSession(rs);
  rs.baseURL = svc.baseURL();
  rs.stopping = true;
  reporter(rs);
  EXPECT_TRUE(svc.bodies().empty());
}

}  // namespace
}  // namespace morvo
