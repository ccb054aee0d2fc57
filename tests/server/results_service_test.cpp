// The results store in the running service: one row for every way a session ends (the
// client's final report, expiry, shutdown), with the counters, the service's estimate and the
// data plane's tally; the page and the rows over HTTP; a store that cannot be opened.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "server/store/sqlite_store.h"
#include "service_fixture.h"

namespace morvo::svc {
namespace {

using namespace morvo::svc::testing;
using nlohmann::json;
namespace fs = std::filesystem;

class ResultsInService : public ::testing::Test {
 protected:
  // The process id plus a random number gives each test its own directory, so concurrent runs
  // never share a database file.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("morvo-results-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dbPath() const { return (dir_ / "results.db").string(); }
  ServiceOptions withStore() {
    ServiceOptions o;
    o.db = dbPath();
    return o;
  }
  // The rows as GET /api/results gives them, waiting (bounded) until there are `want`.
  static json rowsOver(int port, std::size_t want, milliseconds limit = milliseconds(5000)) {
    json rows;
    // Rows may appear only after the request that ends a session, so this polls every 20 ms. On
    // timeout it returns what it last saw, and the caller's size check then reports the failure.
    const auto end = SteadyClock::now() + limit;
    do {
      const auto a = get(port, "/api/results?limit=100");
      EXPECT_EQ(a.status, 200);
      rows = a.body.value("results", json::array());
      if (rows.size() >= want) break;
      std::this_thread::sleep_for(milliseconds(20));
    } while (SteadyClock::now() < end);
    return rows;
  }
  // The rows straight from the file, once the service is gone.
  std::vector<ResultRow> rowsInFile() {
    SqliteStore::Config c;
    c.path = dbPath();
    // A fresh store on the same file reads what the stopped service left behind.
    auto st = SqliteStore::open(c, nullptr);
    EXPECT_TRUE(st) << (st ? "" : st.error());
    if (!st) return {};
    auto rows = (*st)->latest(100);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<ResultRow>{};
  }
  fs::path dir_;
};

TEST_F(ResultsInService, FinalReportLeavesOneRowWithCountersEstimateAndTally) {
  ServiceOptions o = withStore();
  // maxTier 500 caps the 3000 asked. natLimit 2 with reject means the third data connection is
  // refused.
  o.maxTier = 500;
  o.natLimit = 2;
  o.natMode = NatMode::reject;
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const auto a = post(t.port, "/api/start",
                      json{{"browserUa", "<i>ua</i>"}, {"tier", 3000}}.dump());
  ASSERT_EQ(a.status, 200);
  SessionInfo s{a.body["sessionId"], a.body["token"], a.body["portBase"], a.body["portCount"]};

  // Three data connections against an emulated limit of 2 that rejects: 2 admitted, 1 refused.
  std::vector<std::unique_ptr<DataConn>> conns;
  for (int i = 0; i < 3; ++i) {
    // i % portCount spreads the connections over the session's ports.
    conns.push_back(std::make_unique<DataConn>(s.portBase + i % s.portCount));
    ASSERT_TRUE(conns.back()->connected());
    conns.back()->send(helloFor(s));
  }
  // An admitted connection sends data; a refused one ends closed or reset.
  int closed = 0, beating = 0;
  for (auto& c : conns) {
    const auto e = c->wait(milliseconds(3000));
    if (e == DataConn::Event::data) ++beating;
    if (e == DataConn::Event::closed || e == DataConn::Event::reset) ++closed;
  }
  EXPECT_EQ(beating, 2);
  EXPECT_EQ(closed, 1);

  const struct {
    int live, broken, rejected;
  } series[] = {{20, 0, 0}, {60, 0, 0}, {95, 0, 0}, {90, 0, 4}, {110, 3, 9}};
  for (const auto& r : series)
    ASSERT_EQ(sendReport(t.port, s,
                         {{"live", r.live}, {"broken", r.broken}, {"rejected", r.rejected},
                          {"opened", r.live + r.broken}})
                  .status,
              200);
  // The final report carries a reason, which ends the session and writes the row. Its own
  // counters, not the peaks, fill live, broken and rejected.
  ASSERT_EQ(sendReport(t.port, s,
                       {{"live", 0}, {"broken", 3}, {"rejected", 9}, {"opened", 130},
                        {"failed", 2}, {"phase", "done"}, {"reason", "limit_detected"}})
                .status,
            200);

  const json rows = rowsOver(t.port, 1);
  ASSERT_EQ(rows.size(), 1u) << rows;
  const json& r = rows[0];
  EXPECT_EQ(r["reason"], "limit_detected");
  EXPECT_EQ(r["network"], "127.0.0.0/24");
  EXPECT_EQ(r["userAgent"], "<i>ua</i>");
  EXPECT_EQ(r["tierAsked"], 3000);
  EXPECT_EQ(r["tierGranted"], 500);
  // Five running reports plus the final one.
  EXPECT_EQ(r["reports"], 6);
  EXPECT_EQ(r["opened"], 130);
  EXPECT_EQ(r["failed"], 2);
  EXPECT_EQ(r["live"], 0);
  EXPECT_EQ(r["broken"], 3);
  EXPECT_EQ(r["rejected"], 9);
  EXPECT_EQ(r["peakLive"], 110);
  EXPECT_EQ(r["estimate"], 95);
  EXPECT_EQ(r["dataPlane"], (json{{"admitted", 2}, {"refused", 1}, {"evicted", 0}, {"cut", 0}}));
  EXPECT_EQ(r["emulator"]["natLimit"], 2);
  EXPECT_EQ(r["emulator"]["natMode"], "reject");
  // Times in the same ISO format compare in time order as text, so ended is never before started.
  EXPECT_LE(r["started"].get<std::string>(), r["ended"].get<std::string>());
  // Nothing of the address beyond its /24, never the token or the session id.
  const std::string text = get(t.port, "/api/results").body.dump();
  EXPECT_EQ(text.find(s.token), std::string::npos);
  EXPECT_EQ(text.find(s.id), std::string::npos);
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
}

TEST_F(ResultsInService, ExpiryAndShutdownEachLeaveARow) {
  ServiceOptions o = withStore();
  // A one-second TTL lets the idle session expire within the eight-second wait below.
  o.sessionTtl = std::chrono::seconds(1);
  {
    TestService t(o);
    ASSERT_TRUE(t.svc);
    const SessionInfo idle = startSession(t.port, 100);
    ASSERT_EQ(sendReport(t.port, idle, {{"live", 40}}).status, 200);
    const json rows = rowsOver(t.port, 1, milliseconds(8000));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["reason"], "expired");
    EXPECT_EQ(rows[0]["live"], 40);
    EXPECT_EQ(rows[0]["peakLive"], 40);
    // Only live was reported and no emulator options were set, so both fields are null.
    EXPECT_TRUE(rows[0]["estimate"].is_null());
    EXPECT_TRUE(rows[0]["emulator"].is_null());

    // Two sessions still open when the service stops: both are written before it exits.
    const SessionInfo a = startSession(t.port, 100);
    const SessionInfo b = startSession(t.port, 200);
    ASSERT_EQ(sendReport(t.port, a, {{"live", 7}}).status, 200);
    // Stopping must write a row for each session still open before the service returns.
    t.svc->stop();
  }
  // Three rows: the expired session and two shutdown rows.
  const auto rows = rowsInFile();
  ASSERT_EQ(rows.size(), 3u);
  int shutdowns = 0;
  for (const auto& r : rows) {
    if (r.reason != "shutdown") continue;
    ++shutdowns;
    EXPECT_TRUE(r.tierAsked == 100 || r.tierAsked == 200);
    if (r.tierAsked == 100) {
      EXPECT_EQ(r.live, 7);
    } else {
      EXPECT_EQ(r.reports, 0);
      // Session b never reported, so its live count is unset and its report count 0.
      EXPECT_FALSE(r.live);
    }
  }
  EXPECT_EQ(shutdowns, 2);
}

TEST_F(ResultsInService, PageAndRowsOverHttpWithAndWithoutAStore) {
  {
    TestService t(withStore());
    ASSERT_TRUE(t.svc);
    const SessionInfo s = startSession(t.port, 100);
    ASSERT_EQ(sendReport(t.port, s, {{"reason", "done"}, {"phase", "done"}}).status, 200);
    ASSERT_EQ(rowsOver(t.port, 1).size(), 1u);
    // A reason of the client's own making is kept as "other".
    const SessionInfo odd = startSession(t.port, 100);
    // An object as reason is stored as "other" and shown under its own label on the page.
    ASSERT_EQ(sendReport(t.port, odd, {{"reason", json{{"<b>", 1}}}}).status, 200);
    const json both = rowsOver(t.port, 2);
    ASSERT_EQ(both.size(), 2u);
    // Rows come newest first.
    EXPECT_EQ(both[0]["reason"], "other");
    EXPECT_EQ(both[1]["reason"], "done");
    auto c = client(t.port);
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(page->get_header_value("Content-Security-Policy").starts_with("default-src 'none'"));
    EXPECT_NE(page->body.find("<tr class=\"mine\">"), std::string::npos);
    EXPECT_NE(page->body.find("您的网络 127.0.0.0/24 有 2 次测试"), std::string::npos);
    EXPECT_NE(page->body.find("<td>其他原因</td>"), std::string::npos);
    EXPECT_EQ(get(t.port, "/wp-json/ry-morvo/v1/results?limit=1").status, 200);
    EXPECT_EQ(get(t.port, "/api/results?limit=0").status, 400);
    EXPECT_EQ(get(t.port, "/api/results?limit=1").body["results"].size(), 1u);
    EXPECT_EQ(get(t.port, "/api/results").body["results"].size(), 2u);
  }
  // Empty options leave db empty, so the page shows the no-store notice and the rows answer 404.
  TestService bare({});
  ASSERT_TRUE(bare.svc);
  auto c = client(bare.port);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("没有开启结果存储"), std::string::npos);
  const auto rows = get(bare.port, "/api/results");
  EXPECT_EQ(rows.status, 404);
  EXPECT_EQ(rows.body["error"], "no_store");
}

TEST_F(ResultsInService, RowsSurviveARestartOfTheService) {
  // Both runs use the same file, so run 2 also sees run 1's row; its tier of 200 is newest and
  // comes first.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    TestService t(withStore());
    ASSERT_TRUE(t.svc);
    const SessionInfo s = startSession(t.port, 100 * run);
    ASSERT_EQ(sendReport(t.port, s, {{"reason", "client_interrupt"}}).status, 200);
    const json rows = rowsOver(t.port, static_cast<std::size_t>(run));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(run));
    EXPECT_EQ(rows[0]["tierAsked"], 100 * run);  // newest first
  }
}

TEST_F(ResultsInService, AStoreThatCannotBeOpenedStopsTheStartWithOneLine) {
  ServiceOptions o;
  // A parent directory that does not exist makes the store fail to open.
  o.db = (dir_ / "missing" / "results.db").string();
  o.listenPort = 0;
  Service svc(o, stderr);
  auto r = svc.start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("results store " + o.db + ": ")) << r.error();

  // The binary: exit status 1 and that one line on standard error.
  const std::string err = (dir_ / "err.txt").string();
  // Runs the built binary through the shell, discarding standard output and capturing standard
  // error in a file.
  const std::string cmd = std::string(MORVO_SERVICE_BINARY) + " --listen 127.0.0.1:0 --db " +
                          o.db + " >/dev/null 2>" + err;
  const int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  std::ifstream in(err);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("results store " + o.db + ": "), std::string::npos) << all;
  // Exactly one newline means the error is a single line.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
}

TEST(ResultsOptions, DbAndKeepDays) {
  // With no arguments db stays empty, meaning no store, and keepDays is 90.
  const auto d = parseArgs({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->options.db, "");
  EXPECT_EQ(d->options.keepDays, 90);
  const auto p = parseArgs({"--db", "r.db", "--keep-days=7"});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->options.db, "r.db");
  EXPECT_EQ(p->options.keepDays, 7);
  // A flag without a value, an empty db, and a keep-days of zero or non-numeric text are each
  // refused.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--db"}, {"--db="}, {"--keep-days", "0"}, {"--keep-days", "x"}, {"--keep-days"}}) {
    SCOPED_TRACE(bad[0] + (bad.size() > 1 ? " " + bad[1] : ""));
    EXPECT_FALSE(parseArgs(bad));
  }
}

}  // namespace
}  // namespace morvo::svc
