/*
 * Tests releaseOnce, which sends a final report to the control plane and prints a result screen,
 * against FakeService or a port with nothing listening. Each test fills a RunState through
 * prepare, captures stdout, and then checks the return value, the recorded report bodies,
 * phaseText and the screen text. The tests expect only the call that acts to return true, and a
 * RunState already stopping to send and print nothing.
 */
#include "control/release.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_service.h"

namespace morvo {
namespace {

using testing::FakeService;

// Fills the fields that build the report URL and its session part. pauseOnExit is off so that no
// test reads stdin unless it asks to.
void prepare(RunState& rs, const std::string& baseURL) {
  rs.baseURL = baseURL;
  rs.apiPrefix = "/api";
  rs.session.sessionId = "sid";
  rs.session.token = "tok";
  rs.settings = Settings{300, 2, 25, 2};
  rs.pauseOnExit = false;
}

TEST(Release, OnlyTheFirstRequestActs) {
  FakeService svc;
  RunState rs;
  prepare(rs, svc.baseURL());
  rs.peak = 300;
  rs.opened = 300;

  ::testing::internal::CaptureStdout();
  const bool first = releaseOnce(rs, "limit_detected");
  // The second call, with another reason, must neither report nor print, so the one body keeps the
  // first reason.
  const bool second = releaseOnce(rs, "done");
  const std::string screen = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(rs.stopping.load());
  EXPECT_EQ(phaseText(rs), "release");
  const auto bodies = svc.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find(R"("reason":"limit_detected")"), std::string::npos) << bodies[0];
  // The body is expected to carry phase "done", live 0 and no "rate" member, while phaseText
  // afterwards reads "release".
  EXPECT_NE(bodies[0].find(R"("phase":"done")"), std::string::npos);
  EXPECT_NE(bodies[0].find(R"("live":0)"), std::string::npos);
  EXPECT_EQ(bodies[0].find(R"("rate")"), std::string::npos);
  // One result screen, and no Enter prompt without pauseOnExit.
  EXPECT_EQ(screen.find(" 测试结果\n"), screen.rfind(" 测试结果\n"));
  EXPECT_NE(screen.find(" 建立峰值   300 条\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("按回车键退出"), std::string::npos);
}

TEST(Release, RequestAfterAnotherThreadBeganDoesNothing) {
  FakeService svc;
  RunState rs;
  prepare(rs, svc.baseURL());
  // A RunState already stopping stands for another thread having begun the release.
  rs.stopping = true;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(releaseOnce(rs, "client_interrupt"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(svc.bodies().empty());
  EXPECT_EQ(phaseText(rs), "init");
}

TEST(Release, FailedFinalReportStillShowsTheScreen) {
  RunState rs;
  // Nothing listens on closedPort, so the final report fails, yet releaseOnce still returns true
  // and prints.
  prepare(rs, "http://127.0.0.1:" + std::to_string(testing::closedPort()));
  rs.failed = 4000;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(releaseOnce(rs, "lost_server"));
  const std::string screen = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(screen.find(" 结论       异常：一条都没连上\n"), std::string::npos) << screen;
}

TEST(Release, PromptsForEnterWhenPauseOnExit) {
  FakeService svc;
  RunState rs;
  prepare(rs, svc.baseURL());
  rs.pauseOnExit = true;
  std::string input = "\nleft over";
  size_t pos = 0;
  // The reader hands out the input in chunks of up to n bytes and returns 0 once it is used up.
  LineReader reader([&](char* buf, size_t n) -> long {
    const size_t k = std::min(n, input.size() - pos);
    input.copy(buf, k, pos);
    pos += k;
    return static_cast<long>(k);
  });
  rs.stdinReader = &reader;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(releaseOnce(rs, "done"));
  const std::string shown = ::testing::internal::GetCapturedStdout();
  const std::string prompt = "\n按回车键退出…";
  ASSERT_GE(shown.size(), prompt.size());
  // The prompt must be the last output, with no line end after it.
  EXPECT_EQ(shown.substr(shown.size() - prompt.size()), prompt);  // after the screen, no line end
}

}  // namespace
}  // namespace morvo
