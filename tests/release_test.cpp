/*
 * Tests releaseOnce and doRelease against an HTTP fixture whose /api/report answer is scripted per
 * namespace id. releaseOnce acts only when rs.stopping is not yet set. It then sets stopping,
 * moves the phase to release, sends one final report and prints the result screen, and it prompts
 * for Enter only when pauseOnExit is set. doRelease, in addition, ends the process with status 0.
 * Tests capture stdout and read each request body from the fixture's log.
 */
#include "app/release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/fixture_client.h"
#include "run/console.h"
#include "service/json.h"
#include "service/reporter.h"

namespace morvo {
namespace {

using nlohmann::json;

// A fresh fixture namespace whose /api/report answers {"ok":true}.
std::string reportService(const testing::HttpFixture* fx, std::string& id) {
  // Each test gets its own id so that request logs from different tests never mix.
  id = fx->newId();
  EXPECT_TRUE(fx->script(id, {{"/api/report", {{"status", 200}, {"body", R"({"ok":true})"}}}}));
  // The returned base URL points into this namespace and is used as rs.baseURL.
  return fx->base() + "/t/" + id;
}

std::vector<std::string> bodies(const testing::HttpFixture* fx, const std::string& id) {
  std::vector<std::string> out;
  // Collects the body of every request logged for the id, in the order of the log.
  for (const auto& rec : fx->log(id)) out.push_back(rec["body"]);
  return out;
}

void prepare(RunState& rs, const std::string& baseURL) {
  rs.baseURL = baseURL;
  // Makes the final report go to /api/report inside the namespace.
  rs.apiPrefix = "/api";
  rs.session.sessionId = "sid";
  rs.session.token = "tok";
  rs.settings = Settings{300, 2, 25, 2};
  // Disabled by default so that tests without a reader never wait for Enter.
  rs.pauseOnExit = false;
}

TEST(Release, OnlyTheFirstRequestActs) {
  MORVO_REQUIRE_FIXTURE(fx);
  std::string id;
  DataPlane plane;
  RunState rs;
  prepare(rs, reportService(fx, id));
  rs.peak = 300;
  rs.opened = 300;

  ::testing::internal::CaptureStdout();
  const bool first = releaseOnce(rs, plane, "limit_detected");
  // Arrives after stopping is already set, so it returns false and sends no second report.
  const bool second = releaseOnce(rs, plane, "done");
  const std::string screen = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(rs.stopping.load());
  EXPECT_EQ(phaseText(rs), "release");
  const auto sent = bodies(fx, id);
  ASSERT_EQ(sent.size(), 1u);
  // The single report carries the first call's reason, serialized exactly as
  // writeJSON(finalReport(...)) would produce it.
  EXPECT_EQ(sent[0], writeJSON(finalReport(rs, "limit_detected")));
  // One result screen, and no Enter prompt without pauseOnExit.
  EXPECT_EQ(screen.find(" 测试结果\n"), screen.rfind(" 测试结果\n"));
  EXPECT_NE(screen.find(" 建立峰值   300 条\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("按回车键退出"), std::string::npos);
}

TEST(Release, RequestAfterAnotherThreadBeganDoesNothing) {
  MORVO_REQUIRE_FIXTURE(fx);
  std::string id;
  DataPlane plane;
  RunState rs;
  prepare(rs, reportService(fx, id));
  // With stopping already set, releaseOnce treats release as started elsewhere: no output, no
  // report, and the phase stays "init".
  rs.stopping = true;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(releaseOnce(rs, plane, "client_interrupt"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(bodies(fx, id).empty());
  EXPECT_EQ(phaseText(rs), "init");
}

TEST(Release, FailedFinalReportStillShowsTheScreen) {
  DataPlane plane;
  RunState rs;
  MORVO_REQUIRE_FIXTURE(fx);
  std::string id = fx->newId();
  // An empty body cannot be read as the report answer, yet release still returns true and prints
  // the screen.
  ASSERT_TRUE(fx->script(id, {{"/api/report", {{"status", 200}, {"body", ""}}}}));  // unreadable
  prepare(rs, fx->base() + "/t/" + id);
  rs.failed = 4000;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(releaseOnce(rs, plane, "lost_server"));
  const std::string screen = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(screen.find(" 结论       异常：一条都没连上\n"), std::string::npos) << screen;
}

TEST(Release, PromptsForEnterWhenPauseOnExit) {
  MORVO_REQUIRE_FIXTURE(fx);
  std::string id;
  DataPlane plane;
  RunState rs;
  prepare(rs, reportService(fx, id));
  rs.pauseOnExit = true;
  std::string input = "\nleft over";
  size_t pos = 0;
  // Serves the scripted input in chunks of at most n bytes and returns 0 once it is used up.
  LineReader reader([&](char* buf, size_t n) -> long {
    const size_t k = std::min(n, input.size() - pos);
    input.copy(buf, k, pos);
    pos += k;
    return static_cast<long>(k);
  });
  rs.stdinReader = &reader;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(releaseOnce(rs, plane, "done"));
  const std::string shown = ::testing::internal::GetCapturedStdout();
  const std::string prompt = "\n按回车键退出…";
  ASSERT_GE(shown.size(), prompt.size());
  // The prompt is the last thing written and has no trailing newline.
  EXPECT_EQ(shown.substr(shown.size() - prompt.size()), prompt);  // after the screen, no line end
}

}  // namespace
}  // namespace morvo

namespace morvo {
namespace {

TEST(ReleaseDeathTest, EndsTheProcessWithStatusZeroAfterTheFinalReport) {
  MORVO_REQUIRE_FIXTURE(fx);
  // Where death tests re-run the test in a new process (Windows), the child must report into
  // the parent's namespace: the parent hands its id down through the environment.
  const char* inherited = std::getenv("MORVO_RELEASE_DEATH_ID");
  std::string id;
  RunState rs;
  if (inherited != nullptr && *inherited != '\0') {
    id = inherited;
    prepare(rs, fx->base() + "/t/" + id);
  } else {
    prepare(rs, reportService(fx, id));
    testing::setEnvVar("MORVO_RELEASE_DEATH_ID", id);
  }
  rs.peak = 120;
  // doRelease must end the child process with status 0 after sending its report.
  EXPECT_EXIT(
      {
        ::testing::internal::CaptureStdout();  // keeps the child's screen out of the test log
        DataPlane plane;                       // its thread belongs to the process that ends
        doRelease(rs, plane, "done");
      },
      ::testing::ExitedWithCode(0), "");
  // Cleared to an empty value, which the check above treats the same as unset.
  testing::setEnvVar("MORVO_RELEASE_DEATH_ID", "");
  const auto sent = bodies(fx, id);
  ASSERT_EQ(sent.size(), 1u);
  // The one logged report is the child's, and it names "done" as its reason.
  EXPECT_NE(sent[0].find(R"("reason":"done")"), std::string::npos) << sent[0];
}

}  // namespace
}  // namespace morvo
