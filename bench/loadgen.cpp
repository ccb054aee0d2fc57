// Load for the heartbeat benchmark: opens N connections over a port range, says hello on each,
// then reads (and discards) everything for a fixed time. Bounded in count and time.
// Usage: loadgen ADDRESS PORT_BASE PORT_COUNT N SESSION_ID TOKEN SECONDS
// Prints "connected N" once all are open, then "received BYTES" at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 8) return 2;
  const int base = std::atoi(argv[2]), count = std::atoi(argv[3]), n = std::atoi(argv[4]);
  const std::string hello = std::string("RYMORVO1 ") + argv[5] + " " + argv[6] + "\n";
  const auto seconds = std::chrono::seconds(std::atoi(argv[7]));
  const int ep = epoll_create1(0);
  int opened = 0, failed = 0;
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
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    ++opened;
  }
  std::printf("connected %d failed %d\n", opened, failed);
  std::fflush(stdout);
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
