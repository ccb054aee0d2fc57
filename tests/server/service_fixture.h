// Helpers for the service's tests: an in-process service on free loopback ports, HTTP calls
// that parse JSON answers, and raw data-plane connections with bounded waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/options.h"
#include "server/service.h"

namespace morvo::svc::testing {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// A service on 127.0.0.1:0 with a data range picked at random below the ephemeral ports;
// another range is tried when one is taken. Events go to a temporary file.
struct TestService {
  std::FILE* events = std::tmpfile();
  std::unique_ptr<Service> svc;
  ServiceOptions opts;
  int port = 0;

  explicit TestService(ServiceOptions o) : opts(std::move(o)) {
    std::mt19937 rng(std::random_device{}());
    opts.listenHost = "127.0.0.1";
    opts.listenPort = 0;
    // Tests run in parallel: an admin listener only where a test asks for one, on a free port.
    if (opts.adminHost == ServiceOptions{}.adminHost && opts.adminPort == ServiceOptions{}.adminPort)
      opts.adminHost.clear();
    for (int attempt = 0; attempt < 30; ++attempt) {
      opts.portBase = std::uniform_int_distribution<int>(20000, 32000 - opts.portCount)(rng);
      auto s = std::make_unique<Service>(opts, events);
      if (s->start()) {
        svc = std::move(s);
        port = svc->controlPort();
        return;
      }
    }
    ADD_FAILURE() << "no free data port range";
  }
  ~TestService() {
    if (svc) svc->stop();
    svc.reset();
    if (events) std::fclose(events);
  }
  // Everything written to the event log so far.
  std::string eventText() const {
    std::fflush(events);
    std::string out;
    std::rewind(events);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, events)) > 0) out.append(buf, n);
    std::fseek(events, 0, SEEK_END);
    return out;
  }
  // Waits up to 3 s until the control plane holds `n` connections; the count it holds then.
  std::size_t waitControlConnections(std::size_t n) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
    while (svc->controlConnections() != n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return svc->controlConnections();
  }
};

struct HttpAnswer {
  int status = 0;
  std::string contentType;
  nlohmann::json body;  // discarded value when the body is not JSON
};

inline HttpAnswer toAnswer(const httplib::Result& r) {
  HttpAnswer a;
  if (!r) return a;
  a.status = r->status;
  a.contentType = r->get_header_value("Content-Type");
  a.body = nlohmann::json::parse(r->body, nullptr, false);
  return a;
}

inline httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::seconds(5));
  c.set_read_timeout(std::chrono::seconds(5));
  return c;
}

inline HttpAnswer post(int port, const std::string& path, const std::string& body) {
  auto c = client(port);
  return toAnswer(c.Post(path, body, "application/json"));
}

inline HttpAnswer get(int port, const std::string& path) {
  auto c = client(port);
  return toAnswer(c.Get(path));
}

struct SessionInfo {
  std::string id, token;
  int portBase = 0, portCount = 0;
};

inline SessionInfo startSession(int port, int64_t tier = 4000) {
  const auto a = post(port, "/api/start",
                      nlohmann::json{{"browserUa", "test/1.0"}, {"tier", tier}}.dump());
  SessionInfo s;
  EXPECT_EQ(a.status, 200) << a.body;
  if (a.status != 200) return s;
  s.id = a.body.value("sessionId", "");
  s.token = a.body.value("token", "");
  s.portBase = a.body.value("portBase", 0);
  s.portCount = a.body.value("portCount", 0);
  return s;
}

inline std::string helloFor(const SessionInfo& s) {
  return "RYMORVO1 " + s.id + " " + s.token + "\n";
}

inline HttpAnswer sendReport(int port, const SessionInfo& s, nlohmann::json extra = {}) {
  nlohmann::json r{{"sessionId", s.id}, {"token", s.token}, {"opened", 1}, {"failed", 0},
                   {"live", 1},         {"broken", 0},      {"rejected", 0}, {"phase", "ramp"},
                   {"rate", 10},        {"ua", "test/1.0"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return post(port, "/api/report", r.dump());
}

// One raw TCP connection to a loopback port (the data plane, or the control plane for requests
// that no HTTP client would send); `source` picks another loopback source address.
class DataConn {
 public:
  explicit DataConn(int port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  DataConn(const DataConn&) = delete;
  DataConn& operator=(const DataConn&) = delete;
  ~DataConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(const std::string& s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Like send(), for peers that may already have closed: false when not all was sent.
  bool trySend(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

  enum class Event { data, closed, reset, timeout };
  // Waits up to `limit` for bytes or the end of the connection; counts received bytes.
  Event wait(milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r == 0) return Event::timeout;
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      bytes_ += n;
      if (text_.size() < (1u << 20)) text_.append(buf, static_cast<size_t>(n));
      return Event::data;
    }
    if (n == 0) return Event::closed;
    return errno == ECONNRESET ? Event::reset : Event::closed;
  }
  // Reads everything that arrives within `span`; returns how the connection stands after it.
  Event drainFor(milliseconds span) {
    const auto end = SteadyClock::now() + span;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - SteadyClock::now());
      if (left.count() <= 0) return Event::timeout;
      const Event e = wait(left);
      if (e == Event::closed || e == Event::reset) return e;
    }
  }
  // Waits up to `limit` for the end of the connection, reading (and counting) bytes before it.
  Event waitEnd(milliseconds limit) {
    const auto end = SteadyClock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - SteadyClock::now());
      if (left.count() <= 0) return Event::timeout;
      const Event e = wait(left);
      if (e != Event::data) return e;
    }
  }
  int64_t bytes() const { return bytes_; }
  void resetCount() { bytes_ = 0; }
  // What was received so far (the first MiB).
  const std::string& text() const { return text_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int64_t bytes_ = 0;
  std::string text_;
};

// Descriptors this process holds now.
inline int openDescriptors() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace morvo::svc::testing
