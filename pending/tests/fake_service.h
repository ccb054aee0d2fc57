// A minimal control plane on 127.0.0.1 for tests: records every POST to /api/report and
// answers with a fixed status and body. Thread-safe: the recorded bodies are behind a mutex.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvo::testing {

class FakeService {
 public:
  FakeService() {
    server_.Post("/api/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      userAgents_.push_back(req.get_header_value("User-Agent"));
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // 0.11.4 has no wait_until_ready(); bounded poll.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~FakeService() {
    server_.stop();
    thread_.join();
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> userAgents() {
    std::lock_guard lock(mu_);
    return userAgents_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string answer_ = R"({"ok":true})";
  std::vector<std::string> bodies_;
  std::vector<std::string> userAgents_;
};

// A loopback port with nothing listening: bound, then closed.
int closedPort();

}  // namespace morvo::testing
