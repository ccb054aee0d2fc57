// Yardstick: the least a holder can do. One thread, one Asio context; per connection a socket,
// a 512-byte buffer and an atomic time stamp. Connects `count` times (at most 200 dials in
// flight), writes the hello line, then reads until killed.
// Usage: yardstick_holder IP PORT_BASE PORT_COUNT COUNT HOLD_SECONDS SESSION_ID TOKEN
#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proc_stats.h"

namespace {

struct Conn {
  explicit Conn(asio::io_context& ioc) : s(ioc) {}
  asio::ip::tcp::socket s;
  std::array<char, 512> buf{};
  std::atomic<int64_t> seen{0};
};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void readOn(std::shared_ptr<Conn> c) {
  Conn* raw = c.get();
  raw->s.async_read_some(asio::buffer(raw->buf), [c = std::move(c)](std::error_code ec, size_t n) {
    if (n > 0) c->seen.store(nowNs());
    if (!ec || n > 0) readOn(c);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: yardstick_holder IP PORT_BASE PORT_COUNT COUNT HOLD_S ID TOKEN\n");
    return 2;
  }
  const auto addr = asio::ip::make_address(argv[1]);
  const int base = std::atoi(argv[2]), ports = std::atoi(argv[3]), count = std::atoi(argv[4]);
  const int hold = std::atoi(argv[5]);
  asio::io_context ioc(1);
  const int64_t idle = residentKiB();
  const std::string hello = std::string("RYMORVO1 ") + argv[6] + " " + argv[7] + "\n";
  int next = 0, inFlight = 0, held = 0, failed = 0;
  std::function<void()> dialMore = [&] {
    while (inFlight < 200 && next < count) {
      auto c = std::make_shared<Conn>(ioc);
      const asio::ip::tcp::endpoint ep(addr, static_cast<unsigned short>(base + next % ports));
      ++next;
      ++inFlight;
      c->s.async_connect(ep, [&, c](std::error_code ec) {
        --inFlight;
        if (ec) {
          ++failed;
        } else {
          std::error_code wec;
          c->s.write_some(asio::buffer(hello), wec);
          c->seen.store(nowNs());
          readOn(c);
          ++held;
        }
        dialMore();
      });
    }
  };
  dialMore();
  while (held + failed < count) ioc.run_one_for(std::chrono::seconds(1));
  ioc.run_for(std::chrono::seconds(2));  // settle
  std::printf("yardstick held=%d failed=%d idle_rss_kib=%lld held_rss_kib=%lld\n", held, failed,
              static_cast<long long>(idle), static_cast<long long>(residentKiB()));
  std::printf("READY\n");
  std::fflush(stdout);
  ioc.run_for(std::chrono::seconds(hold));
  std::_Exit(0);
}
