// The yardstick: the least a heartbeat server can do. Listens on a port range, accepts every
// connection, and once per interval writes one byte to each in one sweep. No hello check, no
// sessions. Usage: heartbeat_min ADDRESS PORT_BASE PORT_COUNT INTERVAL_MS
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const int base = std::atoi(argv[2]), count = std::atoi(argv[3]);
  const auto interval = std::chrono::milliseconds(std::atoi(argv[4]));
  std::vector<pollfd> listeners;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(base + i));
    inet_pton(AF_INET, argv[1], &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
      std::perror("listen");
      return 1;
    }
    listeners.push_back({fd, POLLIN, 0});
  }
  std::printf("listening\n");
  std::fflush(stdout);
  std::vector<int> conns;
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now());
    if (poll(listeners.data(), listeners.size(), wait.count() > 0 ? int(wait.count()) : 0) > 0) {
      for (auto& l : listeners) {
        int c;
        while ((l.revents & POLLIN) && (c = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0)
          conns.push_back(c);
      }
    }
    if (std::chrono::steady_clock::now() >= next) {
      for (int c : conns) send(c, ".", 1, MSG_NOSIGNAL | MSG_DONTWAIT);  // the sweep
      next += interval;
    }
  }
}
