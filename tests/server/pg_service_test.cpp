// The service with --fleet: a session's end leaves its row in PostgreSQL, and the page and
// GET /api/results read it from there; a database that cannot be reached stops the start with
// one line that names it without its password.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "pg_fixture.h"
#include "service_fixture.h"

namespace morvo::svc {
namespace {

using namespace morvo::svc::testing;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(PostgresService, ASessionsEndLeavesItsRowInPostgresAndThePageShowsIt) {
  TestDatabase db;
  MORVO_NEED_POSTGRES(db);
  ServiceOptions o;
  // A password the test cluster does not ask for: here only to be kept out of every log.
  o.fleet = db.conninfo() + " password=pw-Ln4-secret";
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port, 300);
  ASSERT_FALSE(s.id.empty());
  for (int live : {40, 90, 80})
    ASSERT_EQ(sendReport(t.port, s, {{"live", live}, {"broken", live == 80 ? 5 : 0}}).status, 200);
  ASSERT_EQ(sendReport(t.port, s, {{"live", 0}, {"phase", "done"}, {"reason", "limit_detected"}})
                .status,
            200);

  // Straight from the database (the writer is asynchronous: bounded wait).
  std::string reason;
  for (int i = 0; i < 250 && reason.empty(); ++i) {
    reason = db.query("SELECT reason FROM results");
    if (reason.empty()) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(reason, "limit_detected");
  EXPECT_EQ(db.query("SELECT network || ' ' || tier_asked || ' ' || reports || ' ' || estimate"
                     " || ' ' || user_agent FROM results"),
            "127.0.0.0/24 300 4 90 test/1.0");

  const auto rows = get(t.port, "/api/results");
  ASSERT_EQ(rows.status, 200);
  ASSERT_EQ(rows.body["results"].size(), 1u);
  EXPECT_EQ(rows.body["results"][0]["estimate"], 90);
  auto c = client(t.port);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("您的网络 127.0.0.0/24 有 1 次测试"), std::string::npos);

  t.svc->stop();
  EXPECT_EQ(t.eventText().find("pw-Ln4"), std::string::npos) << t.eventText();
}

TEST(FleetResults, AnUnreachableDatabaseStopsTheStartWithOneLine) {
  const fs::path err = fs::temp_directory_path() /
                       ("morvo-fleet-err-" + std::to_string(::getpid()) + "-" +
                        std::to_string(std::random_device{}()) + ".txt");
  const std::string cmd = std::string(MORVO_SERVICE_BINARY) +
                          " --listen 127.0.0.1:0 --admin-listen= --fleet "
                          "'host=127.0.0.1 port=1 dbname=fleetdb password=pw-Kq2-secret "
                          "connect_timeout=2' >/dev/null 2>" +
                          err.string();
  const int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  std::ifstream in(err);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  fs::remove(err, ec);
  EXPECT_NE(all.find("results store PostgreSQL host=127.0.0.1 port=1 dbname=fleetdb: "),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("pw-Kq2"), std::string::npos) << all;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
}

}  // namespace
}  // namespace morvo::svc
