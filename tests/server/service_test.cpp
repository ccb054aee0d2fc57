// Control plane of the service: whoami, start, report, refusals and body limits, the report
// log and the event log.
#include "server/service.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "service_fixture.h"

namespace morvo::svc {
namespace {

using namespace morvo::svc::testing;
using nlohmann::json;

bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ControlPlane, WhoamiUnderBothDefaultPrefixes) {
  TestService t({});
  ASSERT_TRUE(t.svc);
  // The doubled slash shows that an extra leading slash still reaches the whoami route.
  for (const char* prefix : {"/api", "/wp-json/ry-morvo/v1", "//api"}) {
    SCOPED_TRACE(prefix);
    const auto a = get(t.port, std::string(prefix) + "/whoami");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json");
    ASSERT_TRUE(a.body.is_object());
    EXPECT_EQ(a.body["service"], "ry-morvo-service");
    EXPECT_EQ(a.body["version"], MORVO_SERVICE_VERSION);
    EXPECT_EQ(a.body["address"], "127.0.0.1");
  }
}

TEST(ControlPlane, ConfiguredPrefixesReplaceTheDefaults) {
  ServiceOptions o;
  // Setting prefixes replaces both defaults rather than adding to them, which is why /api/whoami
  // answers 404 below.
  o.prefixes = {"/x.y/v2"};
  TestService t(o);
  ASSERT_TRUE(t.svc);
  EXPECT_EQ(get(t.port, "/x.y/v2/whoami").status, 200);
  // The dot is literal, not "any character".
  EXPECT_EQ(get(t.port, "/xzy/v2/whoami").status, 404);
  // Matching covers the whole path, so an extra segment after whoami is not found.
  EXPECT_EQ(get(t.port, "/x.y/v2/whoami/more").status, 404);
  const auto old = get(t.port, "/api/whoami");
  EXPECT_EQ(old.status, 404);
  // Even a 404 carries a JSON body with an error code.
  EXPECT_EQ(old.body["error"], "not_found");
}

TEST(ControlPlane, StartAnswersAFreshSessionWithTypedFields) {
  ServiceOptions o;
  o.portCount = 7;
  o.threads = 1;  // one shard: every session gets the whole range
  o.maxSessions = 8;
  // Small reserves for pending hellos and control connections leave the descriptor budget
  // room for four sessions of 4000.
  o.maxPending = 1000;
  o.httpMaxConnections = 64;
  TestService t(o);
  ASSERT_TRUE(t.svc);
  std::set<std::string> ids, tokens;
  // Four starts in a row, each asking for 4000; each must get the whole seven-port range from the
  // configured base.
  for (int i = 0; i < 4; ++i) {
    const auto a = post(t.port, "/wp-json/ry-morvo/v1/start",
                        R"({"browserUa":"ry-morvo/1.2.0 windows/amd64","tier":4000})");
    ASSERT_EQ(a.status, 200) << a.body;
    const json& b = a.body;
    ASSERT_TRUE(b["sessionId"].is_string());
    ASSERT_TRUE(b["token"].is_string());
    const std::string id = b["sessionId"], token = b["token"];
    EXPECT_GE(id.size(), 32u);  // 128 bits in hex at least
    EXPECT_GE(token.size(), 32u);
    EXPECT_TRUE(isLowerHex(id)) << id;
    EXPECT_TRUE(isLowerHex(token)) << token;
    ids.insert(id);
    tokens.insert(token);
    EXPECT_TRUE(b["tier"].is_number_integer());
    EXPECT_EQ(b["tier"], 4000);
    EXPECT_TRUE(b["holdSec"].is_number_integer());
    // portBase is the range TestService picked at random, read back from its options.
    EXPECT_EQ(b["portBase"], t.opts.portBase);
    EXPECT_EQ(b["portCount"], 7);
    EXPECT_EQ(b["host"], "127.0.0.1");
    EXPECT_FALSE(b.contains("error"));
  }
  // No id or token repeats across the four starts.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(tokens.size(), 4u);
}

TEST(ControlPlane, GrantedTierIsCappedAndHostAnnounced) {
  ServiceOptions o;
  o.maxTier = 500;
  o.dataHost = "data.example.test";
  TestService t(o);
  ASSERT_TRUE(t.svc);
  struct Case {
    int64_t asked, granted;
  } cases[] = {{100, 100}, {500, 500}, {501, 500}, {20000, 500}};
  // A request above maxTier is granted exactly maxTier: 501 and 20000 both come back as 500, while
  // 100 and 500 stand.
  for (const auto& c : cases) {
    const auto a = post(t.port, "/api/start", json{{"browserUa", "u"}, {"tier", c.asked}}.dump());
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["tier"], c.granted) << c.asked;
    // When dataHost is set, it is announced as host in place of the listen address.
    EXPECT_EQ(a.body["host"], "data.example.test");
    // Each session is ended with a final report so that sessions do not pile up across the cases.
    ASSERT_EQ(sendReport(t.port, {a.body["sessionId"], a.body["token"], 0, 0},
                         {{"reason", "done"}})
                  .status,
              200);
  }
}

TEST(ControlPlane, RefusalsAreJsonWithFittingStatus) {
  ServiceOptions o;
  // One session at most, so the refusal for a full table takes a single start to reach.
  o.maxSessions = 1;
  TestService t(o);
  ASSERT_TRUE(t.svc);
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"malformed JSON", "/api/start", "{\"tier\":", 400, "bad_json"},
      {"not an object", "/api/start", "[1,2]", 400, "bad_json"},
      {"empty body", "/api/start", "", 400, "bad_json"},
      {"no tier", "/api/start", R"({"browserUa":"u"})", 400, "bad_tier"},
      {"tier as text", "/api/start", R"({"tier":"4000"})", 400, "bad_tier"},
      {"tier zero", "/api/start", R"({"tier":0})", 400, "bad_tier"},
      {"negative tier", "/api/start", R"({"tier":-5})", 400, "bad_tier"},
      {"fractional tier", "/api/start", R"({"tier":1.5})", 400, "bad_tier"},
      {"browserUa not text", "/api/start", R"({"tier":100,"browserUa":7})", 400, "bad_request"},
      {"report malformed", "/api/report", "nope", 400, "bad_json"},
      {"report without token", "/api/report", R"({"sessionId":"a"})", 400, "bad_request"},
      {"report for unknown session", "/api/report", R"({"sessionId":"a","token":"b"})", 404,
       "unknown_session"},
      {"oversized body", "/api/start", std::string(kMaxBodyBytes + 1, ' '), 413,
       "body_too_large"},
      {"deeply nested start", "/api/start", std::string(30000, '[') + std::string(30000, ']'),
       400, "bad_json"},
      {"deeply nested report", "/api/report",
       R"({"sessionId":"a","token":"b","x":)" + std::string(30000, '[') +
           std::string(30000, ']') + "}",
       404, "unknown_session"},
      {"unclosed nesting", "/api/report", std::string(60000, '{'), 400, "bad_json"},
  };
  // Every refusal must come back as a JSON object with an error code and a message, under an
  // application/json content type. The nested report answers unknown_session where the same
  // nesting in a start gives bad_json.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = post(t.port, c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.contentType, "application/json");
    ASSERT_TRUE(a.body.is_object()) << c.name;
    EXPECT_EQ(a.body["error"], c.error);
    EXPECT_TRUE(a.body["message"].is_string());
  }
  // A body at the limit is read (and refused only for what it says).
  const auto atLimit = post(t.port, "/api/start", std::string(kMaxBodyBytes, ' '));
  // A body of exactly kMaxBodyBytes is not refused with 413, so the limit is inclusive; whitespace
  // alone is not valid JSON, hence the 400.
  EXPECT_EQ(atLimit.status, 400);

  // Wrong method and unknown path.
  auto c = client(t.port);
  const auto getStart = toAnswer(c.Get("/api/start"));
  // GET on the start path gives 405, while a path that matches nothing gives 404.
  EXPECT_EQ(getStart.status, 405);
  EXPECT_EQ(getStart.body["error"], "method_not_allowed");
  const auto unknown = toAnswer(c.Get("/api/nothing"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.body.is_object());

  // The one allowed session exists; the next is refused until it ends.
  const SessionInfo s = startSession(t.port);
  const auto full = post(t.port, "/api/start", R"({"browserUa":"u","tier":100})");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body["error"], "too_many_sessions");
  EXPECT_TRUE(full.body["message"].is_string());
  // A final report frees the single place at once, so the next start succeeds.
  ASSERT_EQ(sendReport(t.port, s, {{"reason", "done"}}).status, 200);
  EXPECT_EQ(post(t.port, "/api/start", R"({"browserUa":"u","tier":100})").status, 200);
}

TEST(ControlPlane, ReportsAcceptedOnlyWithTheSessionsToken) {
  TestService t({});
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port);
  const SessionInfo other = startSession(t.port);
  const auto ok = sendReport(t.port, s);
  EXPECT_EQ(ok.status, 200);
  // A status report is answered with exactly {"ok":true}.
  EXPECT_EQ(ok.body, json({{"ok", true}}));

  struct Case {
    const char* name;
    std::string token;
  } bad[] = {{"wrong token", std::string(s.token.size(), '0')},
             {"another session's token", other.token},
             {"token prefix", s.token.substr(0, s.token.size() - 1)},
             {"token with extra byte", s.token + "0"},
             {"empty token", ""}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // The id is right each time and only the token differs; prefix, extension and empty forms must
    // all get 403, not 404.
    const auto a = sendReport(t.port, {s.id, c.token, 0, 0});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body["error"], "bad_token");
  }
  // A refused final report must not end the session.
  EXPECT_EQ(sendReport(t.port, {s.id, other.token, 0, 0}, {{"reason", "done"}}).status, 403);
  // The session still answers 200 after the refused final report, which shows that report did not
  // end it.
  EXPECT_EQ(sendReport(t.port, s).status, 200);
  // The real final report ends it; later reports find no session.
  EXPECT_EQ(sendReport(t.port, s, {{"reason", "done"}, {"live", 0}}).status, 200);
  // After the final report the session is gone, so the same report now gets 404.
  EXPECT_EQ(sendReport(t.port, s).status, 404);
}

TEST(ControlPlane, AnswersAreCompressedWhenTheClientAcceptsGzip) {
  TestService t({});
  ASSERT_TRUE(t.svc);
  auto c = client(t.port);
  // With decompression off, the raw Content-Encoding header and compressed body stay visible.
  c.set_decompress(false);
  const auto r = c.Get("/api/whoami", httplib::Headers{{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
  // Decompressed by the client library, it is the plain JSON answer.
  auto c2 = client(t.port);
  const auto plain = toAnswer(c2.Get("/api/whoami", httplib::Headers{{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(plain.body["service"], "ry-morvo-service");
}

TEST(ControlPlane, ReportLogHoldsEveryAcceptedReportWithoutToken) {
  // The process id in the name keeps parallel test processes from writing to one log.
  const auto path = std::filesystem::temp_directory_path() /
                    ("morvo-report-log-" + std::to_string(::getpid()) + ".jsonl");
  // Removing any old file first makes the line count below start from zero.
  std::filesystem::remove(path);
  ServiceOptions o;
  o.reportLog = path.string();
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port);
  // Members in the client's order, which the log keeps.
  const std::string status =
      R"({"broken":0,"failed":1,"live":2,"opened":3,"phase":"ramp","rate":40,"rejected":0,"sessionId":")" +
      s.id + R"(","token":")" + s.token + R"(","ua":"ry-morvo/1.2.0 windows/amd64"})";
  ASSERT_EQ(post(t.port, "/api/report", status).status, 200);
  ASSERT_EQ(sendReport(t.port, {s.id, "bad", 0, 0}).status, 403);  // not logged
  const std::string final =
      R"({"broken":0,"failed":1,"live":0,"opened":3,"phase":"done","reason":"limit_detected","rejected":0,"sessionId":")" +
      s.id + R"(","token":")" + s.token + R"(","ua":"ry-morvo/1.2.0 windows/amd64"})";
  ASSERT_EQ(post(t.port, "/api/report", final).status, 200);

  // Each line must parse as JSON, and the token must appear on none of them.
  std::ifstream in(path);
  std::vector<nlohmann::ordered_json> lines;
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a line that is not JSON becomes a discarded value instead of throwing.
    lines.push_back(nlohmann::ordered_json::parse(line, nullptr, false));
    EXPECT_EQ(line.find(s.token), std::string::npos);
  }
  // Two lines, one for the status report and one for the final report; the refused report in
  // between adds none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["sessionId"], s.id);
  EXPECT_EQ(lines[0]["final"], false);
  EXPECT_EQ(lines[0]["remote"], "127.0.0.1");
  EXPECT_TRUE(lines[0]["time"].is_string());
  std::vector<std::string> keys;
  for (auto it = lines[0]["report"].begin(); it != lines[0]["report"].end(); ++it)
    keys.push_back(it.key());
  // ordered_json keeps the order read from the file. The logged report holds the client's keys in
  // the client's order, with token left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"broken", "failed", "live", "opened", "phase", "rate",
                                            "rejected", "sessionId", "ua"}));
  EXPECT_EQ(lines[0]["report"]["rate"], 40);
  EXPECT_EQ(lines[1]["final"], true);
  EXPECT_EQ(lines[1]["report"]["reason"], "limit_detected");
  // The final report had no rate, and the log adds none.
  EXPECT_FALSE(lines[1]["report"].contains("rate"));
  std::filesystem::remove(path);
}

TEST(ControlPlane, EventLogNamesSessionEventsButNeverTheToken) {
  TestService t({});
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port);
  // The counters of the final report, here opened=12, appear in the end event.
  ASSERT_EQ(sendReport(t.port, s, {{"reason", "client_interrupt"}, {"opened", 12}}).status, 200);
  const SessionInfo s2 = startSession(t.port);
  // Stopping ends the second session, still running, with the reason service_shutdown.
  t.svc->stop();
  const std::string text = t.eventText();
  EXPECT_NE(text.find("session " + s.id + " start"), std::string::npos) << text;
  EXPECT_NE(text.find("session " + s.id + " end reason=\"client_interrupt\" opened=12"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("session " + s2.id + " end reason=service_shutdown"), std::string::npos)
      << text;
  EXPECT_EQ(text.find(s.token), std::string::npos);
  EXPECT_EQ(text.find(s2.token), std::string::npos);
  // Even the first eight characters of the token must not appear.
  EXPECT_EQ(text.find(s.token.substr(0, 8)), std::string::npos);
}

TEST(ControlPlane, ReportLogThatCannotBeOpenedFailsTheStart) {
  ServiceOptions o;
  // A path under a directory that does not exist, so the report log cannot be opened.
  o.reportLog = "/nonexistent-dir/x/report.jsonl";
  o.listenPort = 0;
  o.portBase = 31990;
  o.portCount = 1;
  std::FILE* events = std::tmpfile();
  // The Service is built directly rather than through TestService, so the failed start is seen
  // instead of retried on other port ranges.
  Service s(o, events);
  const auto r = s.start();
  ASSERT_FALSE(r);
  // The error text names the path that could not be opened.
  EXPECT_NE(r.error().find("/nonexistent-dir/x/report.jsonl"), std::string::npos);
  std::fclose(events);
}

}  // namespace
}  // namespace morvo::svc

namespace morvo::svc {
namespace {

using namespace morvo::svc::testing;

// Draining: /healthz and /start answer 503, the running session keeps its heartbeats and its
// reports, and its final report leaves nothing running.
TEST(ControlPlane, DrainRefusesNewSessionsWhileRunningOnesGoOn) {
  ServiceOptions o;
  // A 50 ms heartbeat gives several beats inside the 500 ms window checked below.
  o.heartbeat = milliseconds(50);
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const auto healthy = get(t.port, "/healthz");
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.body, nlohmann::json({{"status", "ok"}}));

  const SessionInfo s = startSession(t.port);
  DataConn c(s.portBase);
  c.send(helloFor(s));
  // Data within a second of the hello shows the connection was admitted and is being served.
  ASSERT_EQ(c.wait(milliseconds(1000)), DataConn::Event::data);

  // The count of 1 matches the one session started above.
  EXPECT_EQ(t.svc->beginDrain(), 1u);
  const auto draining = get(t.port, "//healthz");
  EXPECT_EQ(draining.status, 503);
  EXPECT_EQ(draining.body.value("status", ""), "draining");
  const auto refused = post(t.port, "/api/start", R"({"browserUa":"u","tier":10})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body.value("error", ""), "shutting_down");
  // Each start refusal is counted in the metrics under its reason.
  EXPECT_EQ(Metrics::read(t.svc->metrics().startRefusals[static_cast<std::size_t>(
                StartRefusal::shuttingDown)]),
            1);

  // Zeroing the count makes the window below measure only bytes sent after the drain began.
  c.resetCount();
  EXPECT_EQ(c.drainFor(milliseconds(500)), DataConn::Event::timeout);
  EXPECT_GE(c.bytes(), 3) << "heartbeats stopped while draining";
  EXPECT_EQ(sendReport(t.port, s).status, 200);
  // A status report during the drain keeps the session running.
  EXPECT_EQ(t.svc->sessionsRunning(), 1u);
  EXPECT_EQ(sendReport(t.port, s, {{"reason", "done"}}).status, 200);
  // The final report makes the service close the data connection, which the client sees as an
  // orderly close.
  EXPECT_EQ(c.waitEnd(milliseconds(2000)), DataConn::Event::closed);
  EXPECT_EQ(t.svc->sessionsRunning(), 0u);
  EXPECT_EQ(Metrics::read(t.svc->metrics().sessionsActive), 0);
  EXPECT_EQ(Metrics::read(t.svc->metrics().sessionsStarted), 1);
  // The session is counted under EndReason::done because its final report gave "done".
  EXPECT_EQ(Metrics::read(t.svc->metrics().sessionsEnded[static_cast<std::size_t>(EndReason::done)]), 1);
}

TEST(ControlPlane, EndReasonLabelsOnlyKnownClientReasons) {
  const struct {
    const char* reason;
    EndReason label;
  } cases[] = {{"limit_detected", EndReason::limitDetected},
               {"done", EndReason::done},
               {"client_interrupt", EndReason::clientInterrupt},
               {"lost_server", EndReason::lostServer},
               {"expired", EndReason::otherClientReason},
               {"", EndReason::otherClientReason},
               {"DONE", EndReason::otherClientReason}};
  // Only the four exact lowercase reasons get their own label; anything else, including the empty
  // string and other letter case, maps to otherClientReason.
  for (const auto& c : cases) EXPECT_EQ(endReasonOf(c.reason), c.label) << c.reason;
}

}  // namespace
}  // namespace morvo::svc
