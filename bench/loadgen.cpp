// Load for the heartbeat benchmark: opens N connections over a port range, says hello on each,
// then reads (and discards) everything for a fixed time. Bounded in count and time.
// Usage: loadgen ADDRESS PORT_BASE PORT_COUNT N SESSION_ID TOKEN SECONDS [SAMPLE]
// Prints "connected N" once all are open, then "received BYTES" at the end.
//
// With SAMPLE (> 0) it stays off the CPU while the server is measured: once every connection is
// open it waits for a line on standard input (the start of the window), empties every socket,
// then reads only the first SAMPLE connections (recording the gap between heartbeats as they
// see it) until SECONDS have passed; the bytes queued on all the others are counted once at the
// end with FIONREAD. Prints "window S delivered BYTES gaps_ms p50 P50 p99 P99 max MAX".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

namespace {

void drain(int fd) {
  char buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

int quietWindow(const std::vector<int>& fds, int sample, std::chrono::seconds seconds) {
  char line[16];
  if (!std::fgets(line, sizeof line, stdin)) return 1;
  for (int fd : fds) drain(fd);
  const auto t0 = std::chrono::steady_clock::now();
  const int ep = epoll_create1(0);
  const int k = std::min<int>(sample, static_cast<int>(fds.size()));
  std::vector<std::chrono::steady_clock::time_point> last(static_cast<std::size_t>(k), t0);
  std::vector<double> gaps;
  for (int i = 0; i < k; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[static_cast<std::size_t>(i)], &ev);
  }
  long long sampleBytes = 0;
  bool first = true;
  epoll_event evs[256];
  char buf[512];
  while (std::chrono::steady_clock::now() - t0 < seconds) {
    const int n = epoll_wait(ep, evs, 256, 50);
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      const auto at = evs[i].data.u32;
      const ssize_t r = read(fds[at], buf, sizeof buf);
      if (r <= 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fds[at], nullptr);
        continue;
      }
      sampleBytes += r;
      gaps.push_back(std::chrono::duration<double, std::milli>(now - last[at]).count());
      last[at] = now;
    }
    if (first) {
      gaps.clear();  // the first beat after the drain has no predecessor in the window
      first = false;
    }
  }
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long long queued = 0;
  for (std::size_t i = static_cast<std::size_t>(k); i < fds.size(); ++i) {
    int avail = 0;
    if (ioctl(fds[i], FIONREAD, &avail) == 0) queued += avail;
  }
  std::sort(gaps.begin(), gaps.end());
  auto pct = [&](double p) {
    return gaps.empty() ? 0.0 : gaps[std::min(gaps.size() - 1, static_cast<std::size_t>(p * gaps.size()))];
  };
  std::printf("window %.2f delivered %lld gaps_ms p50 %.0f p99 %.0f max %.0f\n", window,
              queued + sampleBytes, pct(0.5), pct(0.99), gaps.empty() ? 0.0 : gaps.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) return 2;
  const int sample = argc == 9 ? std::atoi(argv[8]) : 0;
  const int base = std::atoi(argv[2]), count = std::atoi(argv[3]), n = std::atoi(argv[4]);
  const std::string hello = std::string("RYMORVO1 ") + argv[5] + " " + argv[6] + "\n";
  const auto seconds = std::chrono::seconds(std::atoi(argv[7]));
  const int ep = epoll_create1(0);
  int opened = 0, failed = 0;
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(base + i % count));
    inet_pton(AF_INET, argv[1], &a.sin_addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) close(fd);
      ++failed;
      continue;
    }
    send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
    if (sample > 0) {
      ++opened;
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    ++opened;
  }
  std::printf("connected %d failed %d\n", opened, failed);
  std::fflush(stdout);
  if (sample > 0) return quietWindow(fds, sample, seconds);
  long long received = 0;
  const auto end = std::chrono::steady_clock::now() + seconds;
  epoll_event evs[256];
  char buf[512];
  while (std::chrono::steady_clock::now() < end) {
    const int k = epoll_wait(ep, evs, 256, 100);
    for (int i = 0; i < k; ++i) {
      const ssize_t r = read(evs[i].data.fd, buf, sizeof buf);
      if (r > 0) {
        received += r;
      } else {
        epoll_ctl(ep, EPOLL_CTL_DEL, evs[i].data.fd, nullptr);
      }
    }
  }
  std::printf("received %lld\n", received);
  return 0;
}
