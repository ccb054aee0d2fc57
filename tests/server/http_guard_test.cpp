// The control plane's connection guard, over raw loopback connections to an in-process service:
// bodies that are too large or compressed, heads that never end, requests that trickle in,
// kept-alive connections that carry too many requests, and too many connections at once.
#include "server/http_guard.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "service_fixture.h"

namespace morvo::svc {
namespace {

using namespace morvo::svc::testing;
using Event = DataConn::Event;
using nlohmann::json;

struct RawAnswer {
  Event end = Event::timeout;
  int status = 0;  // 0: no HTTP answer at all
  json body;
  std::string text;
};

RawAnswer parseRaw(Event end, const std::string& text) {
  RawAnswer a;
  a.end = end;
  a.text = text;
  if (std::sscanf(text.c_str(), "HTTP/1.1 %d", &a.status) != 1) a.status = 0;
  if (const auto sep = text.find("\r\n\r\n"); sep != std::string::npos)
    a.body = json::parse(text.substr(sep + 4), nullptr, false);
  return a;
}

// Sends `request` on a new connection and reads until the service closes it (or `limit`).
RawAnswer roundTrip(int port, const std::string& request, milliseconds limit = milliseconds(5000),
                   const char* source = nullptr) {
  DataConn c(port, source);
  EXPECT_TRUE(c.connected());
  c.trySend(request);
  const Event end = c.waitEnd(limit);
  return parseRaw(end, c.text());
}

std::string chunked(const std::string& body, std::size_t chunk) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string part = body.substr(at, chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string postHead(const std::string& extraHeaders) {
  return "POST /api/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         extraHeaders + "\r\n";
}

TEST(HttpGuard, OversizedCompressedAndEndlessRequestsAreRefusedAndClosed) {
  TestService t({});
  ASSERT_TRUE(t.svc);
  const std::string startBody = R"({"browserUa":"raw/1.0","tier":100})";
  // A valid JSON object larger than the limit once decoded, small enough on the wire.
  const std::string bigJson =
      R"({"browserUa":")" + std::string(kMaxBodyBytes + 6 * 1024, 'u') + R"(","tier":100})";
  std::string manyHeaders;
  for (int i = 0; i < 300; ++i) manyHeaders += "X-Pad-" + std::to_string(i) + ": " +
                                               std::string(64, 'p') + "\r\n";
  const struct Case {
    const char* name;
    std::string request;
    int status;
    const char* error;  // nullptr: no answer expected
  } cases[] = {
      {"chunked body beyond the limit once decoded",
       postHead("Transfer-Encoding: chunked\r\n") + chunked(bigJson, 10000), 413,
       "body_too_large"},
      {"gzip body", postHead("Content-Encoding: gzip\r\nContent-Length: 10\r\n") + "0123456789",
       415, "unsupported_encoding"},
      {"head of 300 headers", postHead(manyHeaders + "Content-Length: 2\r\n") + "{}", 431,
       "headers_too_large"},
      {"request line without end", "GET /api/whoami" + std::string(40 * 1024, 'A'), 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answered (or cut off) at once, not after a read timeout.
    const RawAnswer a = roundTrip(t.port, c.request, milliseconds(2000));
    EXPECT_EQ(a.end, Event::closed);
    EXPECT_EQ(a.status, c.status) << a.text.substr(0, 200);
    if (c.error) {
      ASSERT_TRUE(a.body.is_object()) << a.text.substr(0, 200);
      EXPECT_EQ(a.body["error"], c.error);
      EXPECT_TRUE(a.body["message"].is_string());
    }
  }

  // A chunked body within the limit is read like any other.
  const RawAnswer ok = roundTrip(
      t.port, postHead("Transfer-Encoding: chunked\r\nConnection: close\r\n") +
                  chunked(startBody, 7));
  EXPECT_EQ(ok.status, 200) << ok.text;
  EXPECT_TRUE(ok.body.contains("sessionId")) << ok.text;
  // Nothing refused above left a connection counted against its address.
  EXPECT_EQ(get(t.port, "/api/whoami").status, 200);
}

// A chunked body has no length to refuse up front: the service must stop reading it soon after
// the limit instead of taking it all in.
TEST(HttpGuard, EndlessChunkedBodyIsCutOffNearTheLimit) {
  TestService t({});
  ASSERT_TRUE(t.svc);
  DataConn c(t.port);
  ASSERT_TRUE(c.connected());
  c.send(postHead("Transfer-Encoding: chunked\r\n"));
  const std::string chunk = chunked(std::string(64 * 1024, ' '), 64 * 1024);
  const std::string piece = chunk.substr(0, chunk.size() - 5);  // without the final 0 chunk
  constexpr std::size_t kOffered = 256u << 20;
  std::size_t sent = 0;
  std::atomic<bool> stop{false};
  // Non-blocking writes, so that the sender ends by itself whatever the service does.
  std::thread sender([&] {
    std::size_t at = 0;
    while (sent < kOffered && !stop) {
      pollfd p{c.fd(), POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::send(c.fd(), piece.data() + at, piece.size() - at,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
      at = (at + static_cast<std::size_t>(n)) % piece.size();
    }
  });
  const Event end = c.waitEnd(milliseconds(10000));
  stop = true;
  sender.join();
  EXPECT_EQ(end, Event::closed);
  // Kernel buffers on loopback take a few MiB more than the service reads.
  EXPECT_LT(sent, std::size_t{32} << 20);
  const RawAnswer a = parseRaw(end, c.text());
  EXPECT_EQ(a.status, 413) << a.text.substr(0, 200);
  EXPECT_EQ(a.body.value("error", ""), "body_too_large");
}

TEST(HttpGuard, TricklingRequestIsCutOffWhileOthersAreServed) {
  ServiceOptions o;
  o.httpRequestTimeout = milliseconds(800);
  TestService t(o);
  ASSERT_TRUE(t.svc);
  DataConn slow(t.port);
  ASSERT_TRUE(slow.connected());
  slow.send("POST /api/start HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  // One byte every 100 ms would never end the head; the service must end it instead.
  Event end = Event::timeout;
  int whoamiOk = 0;
  const auto giveUp = SteadyClock::now() + milliseconds(4000);
  while (end == Event::timeout && SteadyClock::now() < giveUp) {
    if (!slow.trySend("x")) break;
    if (whoamiOk == 0 && get(t.port, "/api/whoami").status == 200) ++whoamiOk;
    end = slow.waitEnd(milliseconds(100));
  }
  if (end == Event::timeout) end = slow.waitEnd(milliseconds(1000));
  EXPECT_NE(end, Event::timeout) << "the trickling request was never cut off";
  EXPECT_EQ(whoamiOk, 1);
  const RawAnswer a = parseRaw(end, slow.text());
  EXPECT_EQ(a.status, 408) << a.text;
  EXPECT_EQ(a.body.value("error", ""), "request_timeout");
}

TEST(HttpGuard, KeptAliveConnectionCarriesAtMostTheAllowedRequests) {
  TestService t({});
  ASSERT_TRUE(t.svc);
  constexpr int kAllowed = 1000;  // the client reports twice a second for minutes
  std::string pipelined;
  for (int i = 0; i < kAllowed + 5; ++i) pipelined += "GET /api/whoami HTTP/1.1\r\nHost: x\r\n\r\n";
  const RawAnswer a = roundTrip(t.port, pipelined, milliseconds(10000));
  EXPECT_EQ(a.end, Event::closed);
  int answers = 0;
  for (auto at = a.text.find("HTTP/1.1 200"); at != std::string::npos;
       at = a.text.find("HTTP/1.1 200", at + 1))
    ++answers;
  EXPECT_EQ(answers, kAllowed);
  // The last answer announces the close.
  const auto last = a.text.rfind("HTTP/1.1 200");
  ASSERT_NE(last, std::string::npos);
  EXPECT_NE(a.text.find("Connection: close", last), std::string::npos);
}

TEST(HttpGuard, ConnectionsAreBoundedPerAddressAndInAll) {
  ServiceOptions o;
  o.httpMaxPerAddress = 3;
  o.httpMaxConnections = 5;
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const std::string whoami = "GET /api/whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Connections that started a request and hold it open.
  std::vector<std::unique_ptr<DataConn>> held;
  auto hold = [&](const char* source) {
    held.push_back(std::make_unique<DataConn>(t.port, source));
    held.back()->send("GET /api/whoami HTTP/1.1\r\n");
  };
  for (int i = 0; i < 3; ++i) hold("127.0.0.1");
  ASSERT_EQ(t.waitControlConnections(3), 3u);

  const RawAnswer busy = roundTrip(t.port, whoami, milliseconds(2000), "127.0.0.1");
  EXPECT_EQ(busy.end, Event::closed);
  EXPECT_EQ(busy.status, 503) << busy.text;
  EXPECT_EQ(busy.body.value("error", ""), "too_many_connections");

  const RawAnswer other = roundTrip(t.port, whoami, milliseconds(2000), "127.0.0.2");
  EXPECT_EQ(other.status, 200) << other.text;
  EXPECT_EQ(other.body.value("address", ""), "127.0.0.2");
  // The service gives that slot back just after the close that the client has already seen; a
  // hold made before then would be the sixth connection and be refused.
  ASSERT_EQ(t.waitControlConnections(3), 3u);

  for (int i = 0; i < 2; ++i) hold("127.0.0.2");
  ASSERT_EQ(t.waitControlConnections(5), 5u);
  const RawAnswer full = roundTrip(t.port, whoami, milliseconds(2000), "127.0.0.3");
  EXPECT_EQ(full.status, 503) << full.text;

  // Slots come back when their connections end.
  held.clear();
  EXPECT_EQ(t.waitControlConnections(0), 0u);
  EXPECT_EQ(get(t.port, "/api/whoami").status, 200);
}

// Stopping the service ends connections that are half-way through a request instead of waiting
// for their request timeout.
TEST(HttpGuard, StopDoesNotWaitForSlowClients) {
  TestService t({});  // request timeout 10 s
  ASSERT_TRUE(t.svc);
  DataConn slow(t.port);
  ASSERT_TRUE(slow.connected());
  slow.send("POST /api/report HTTP/1.1\r\nHost: x\r\n");
  ASSERT_EQ(t.waitControlConnections(1), 1u);
  std::thread stopper([&] { t.svc->stop(); });
  // Closed or reset (a reset when the half request was still unread): either way, not waited on.
  const auto end = slow.waitEnd(milliseconds(3000));
  EXPECT_TRUE(end == Event::closed || end == Event::reset) << static_cast<int>(end);
  stopper.join();
}

}  // namespace
}  // namespace morvo::svc

namespace morvo::svc {
namespace {

using namespace morvo::svc::testing;

// Over TLS the control plane answers as over plain HTTP, with the same limits; a plain-HTTP
// request on the TLS port gets no HTTP answer.
TEST(HttpGuard, HttpsServesTheSameAnswersAndLimits) {
  // OpenSSL writes with plain send(): a request written after the service's refusal and close
  // must fail the write, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("morvo-https-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "c.pem").string(), key = (dir / "k.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" +
      cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ServiceOptions o;
  o.tlsCert = cert;
  o.tlsKey = key;
  o.httpMaxPerAddress = 1;
  TestService t(o);
  ASSERT_TRUE(t.svc);
  auto https = [&] {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", t.port);
    c->set_ca_cert_path(cert.c_str());
    c->enable_server_certificate_verification(true);
    c->set_connection_timeout(std::chrono::seconds(5));
    c->set_read_timeout(std::chrono::seconds(5));
    return c;
  };
  {
    auto c = https();
    c->set_keep_alive(true);
    for (int i = 0; i < 3; ++i) {  // kept alive: one handshake, three answers
      const auto a = toAnswer(c->Get("/api/whoami"));
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body.value("address", ""), "127.0.0.1");
    }
    const auto gz = toAnswer(c->Post("/api/start", httplib::Headers{{"Content-Encoding", "gzip"}},
                                    "0123456789", "application/json"));
    EXPECT_EQ(gz.status, 415);
    EXPECT_EQ(gz.body.value("error", ""), "unsupported_encoding");
  }
  {
    // The one connection this address may have is held by a request that has not ended.
    auto holder = https();
    holder->set_keep_alive(true);
    // The first block's connection may still be closing on the service's side.
    int status = 0;
    for (int i = 0; i < 40; ++i) {
      status = toAnswer(holder->Get("/api/whoami")).status;
      if (status != 503) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(status, 200);
    auto second = https();
    const auto busy = toAnswer(second->Get("/api/whoami"));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body.value("error", ""), "too_many_connections");
  }
  DataConn plain(t.port);
  ASSERT_TRUE(plain.connected());
  plain.send("GET /api/whoami HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(plain.waitEnd(milliseconds(3000)), DataConn::Event::timeout);
  EXPECT_EQ(plain.text().find("HTTP/1.1 200"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace morvo::svc
