// Minimal heartbeat server for the engine benchmark: listens on PORT_COUNT consecutive ports,
// takes each connection's first line, then writes one byte to every connection each period
// from one sweep. Single-threaded.
// Usage: engine_heartbeat_server IP PORT_BASE PORT_COUNT PERIOD_MS
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

// A connection's socket and the buffer for its first line; `greeted` becomes true only when that
// line has been read without error, so a peer gets no beats before its hello. Each Peer is held
// both by `peers` and by its pending read handler.
struct Peer {
  explicit Peer(asio::io_context& ioc) : s(ioc) {}
  asio::ip::tcp::socket s;
  asio::streambuf line;
  bool greeted = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: engine_heartbeat_server IP PORT_BASE PORT_COUNT PERIOD_MS\n");
    return 2;
  }
  const auto addr = asio::ip::make_address(argv[1]);
  const int base = std::atoi(argv[2]), ports = std::atoi(argv[3]);
  const std::chrono::milliseconds period(std::atoi(argv[4]));
  // The concurrency hint of 1 matches the single thread that calls `run`.
  asio::io_context ioc(1);
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<Peer>> peers;
  for (int i = 0; i < ports; ++i) {
    acceptors.push_back(std::make_unique<asio::ip::tcp::acceptor>(
        ioc, asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(base + i))));
    acceptors.back()->listen(4096);
  }
  // Each completion re-arms the same acceptor, whether or not it failed, so every port keeps one
  // accept pending.
  std::function<void(asio::ip::tcp::acceptor&)> accept = [&](asio::ip::tcp::acceptor& a) {
    a.async_accept([&](std::error_code ec, asio::ip::tcp::socket s) {
      if (!ec) {
        auto p = std::make_shared<Peer>(ioc);
        p->s = std::move(s);
        // Non-blocking so that a full send buffer makes `write_some` in the sweep return
        // `would_block` instead of stalling the only thread.
        p->s.non_blocking(true);
        asio::async_read_until(p->s, p->line, '\n',
                               [p](std::error_code rec, size_t) { p->greeted = !rec; });
        peers.push_back(p);
      }
      accept(a);
    });
  };
  for (auto& a : acceptors) accept(*a);
  asio::steady_timer timer(ioc);
  std::function<void()> sweep = [&] {
    timer.expires_after(period);
    timer.async_wait([&](std::error_code ec) {
      if (ec) return;
      static const char beat = 'h';
      std::vector<std::shared_ptr<Peer>> kept;
      kept.reserve(peers.size());
      for (auto& p : peers) {
        std::error_code wec;
        if (p->greeted) p->s.write_some(asio::buffer(&beat, 1), wec);
        // A peer not yet greeted leaves `wec` clear and is kept; `would_block` also keeps the peer
        // and only skips this beat. Any other write error drops the peer.
        if (wec && wec != asio::error::would_block) continue;  // gone: drop it
        kept.push_back(std::move(p));
      }
      peers.swap(kept);
      // The timer is re-armed after the loop, so consecutive sweeps are one period plus the
      // sweep's own time apart.
      sweep();
    });
  };
  sweep();
  // Printed only after every acceptor has bound and listened, since a failed bind throws before
  // this point.
  std::printf("READY\n");
  std::fflush(stdout);
  ioc.run();
}
