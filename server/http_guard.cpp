#include "server/http_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace morvo::svc {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits are cut into slices so that a stopping server is noticed soon.
constexpr milliseconds kPollSlice{100};
// Bytes allowed on the wire for a body beyond twice its decoded limit: chunk sizes, CRLFs and
// trailers.
constexpr std::size_t kFramingSlack = 4096;
// Workers beyond the admitted connections' own, so that refusals never wait for a slow client.
constexpr std::size_t kSpareWorkers = 4;

struct RequestState {
  GuardedHttpServer::Breach breach = GuardedHttpServer::Breach::none;
  bool closeAfter = false;
};

thread_local RequestState* tlRequest = nullptr;

constexpr char kBusyBody[] =
    "{\"error\":\"too_many_connections\",\"message\":\"来自同一地址的连接过多，请稍后再试\"}";

std::string ipOf(const sockaddr_storage& ss, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    port = ntohs(a.sin_port);
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    }
    return buf;
  }
  port = 0;
  return "";
}

// True when the socket has something to read (or has ended) before `deadline`.
bool waitReadable(int fd, SteadyClock::time_point deadline, const std::atomic<bool>& stopping) {
  for (;;) {
    if (stopping) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// httplib's view of one connection: buffered reads under the request's deadline and byte
// budget, writes under the write timeout.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(int fd, std::string ip, int port, const HttpLimits& limits,
                const std::atomic<bool>& stopping)
      : fd_(fd), ip_(std::move(ip)), port_(port), limits_(limits), stopping_(stopping) {}

  // Waits (up to the idle timeout) for the first byte of the next request.
  bool awaitRequest() {
    if (pos_ < len_) return true;
    return waitReadable(fd_, SteadyClock::now() + limits_.idleTimeout, stopping_);
  }

  void beginRequest() {
    state_ = {};
    headBytes_ = 0;
    bodyBytes_ = 0;
    headDone_ = false;
    sawNewline_ = false;
    deadline_ = SteadyClock::now() + limits_.requestTimeout;
  }

  RequestState& state() { return state_; }

  bool is_readable() const override {
    return pos_ < len_ || waitReadable(fd_, deadline_, stopping_);
  }

  bool is_writable() const override {
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, static_cast<int>(limits_.writeTimeout.count())) > 0 &&
           (p.revents & POLLOUT) != 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (state_.breach != GuardedHttpServer::Breach::none) return -1;
    if (pos_ == len_) {
      if (!waitReadable(fd_, deadline_, stopping_)) {
        if (!stopping_) state_.breach = GuardedHttpServer::Breach::timedOut;
        return -1;
      }
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, len_ - pos_);
    if (!account(buf_ + pos_, n)) return -1;
    std::copy_n(buf_ + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = ip_;
    port = port_;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      ip = ipOf(ss, port);
    } else {
      ip.clear();
      port = 0;
    }
  }

  socket_t socket() const override { return fd_; }

 private:
  // Charges n bytes to the request: the head until its blank line, the body after it.
  bool account(const char* p, std::size_t n) {
    std::size_t i = 0;
    for (; i < n && !headDone_; ++i) {
      if (++headBytes_ > limits_.maxHeadBytes) {
        state_.breach = GuardedHttpServer::Breach::headTooLarge;
        return false;
      }
      const char c = p[i];
      if (c == '\n') {
        headDone_ = sawNewline_;
        sawNewline_ = true;
      } else if (c != '\r') {
        sawNewline_ = false;
      }
    }
    bodyBytes_ += n - i;
    if (bodyBytes_ > 2 * limits_.maxBodyBytes + kFramingSlack) {
      state_.breach = GuardedHttpServer::Breach::bodyTooLarge;
      return false;
    }
    return true;
  }

  int fd_;
  std::string ip_;
  int port_;
  const HttpLimits& limits_;
  const std::atomic<bool>& stopping_;
  char buf_[4096];
  std::size_t pos_ = 0, len_ = 0;
  SteadyClock::time_point deadline_ = SteadyClock::now();
  std::size_t headBytes_ = 0, bodyBytes_ = 0;
  bool headDone_ = false, sawNewline_ = false;
  RequestState state_;
};

void closeSocket(int fd) {
  // Unread request bytes would turn the close into a reset that can destroy the answer just
  // sent: take what is already there first.
  char sink[4096];
  for (int i = 0; i < 64 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

GuardedHttpServer::GuardedHttpServer(HttpLimits limits)
    : limits_(limits), quota_(limits.maxPerAddress, limits.maxConnections) {
  const std::size_t threads = limits_.maxConnections + kSpareWorkers;
  new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
}

std::size_t GuardedHttpServer::openConnections() const {
  std::lock_guard lock(mu_);
  return quota_.total();
}

GuardedHttpServer::Breach GuardedHttpServer::currentBreach() {
  return tlRequest ? tlRequest->breach : Breach::none;
}

void GuardedHttpServer::closeAfterThisRequest() {
  if (tlRequest) tlRequest->closeAfter = true;
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int port = 0;
  std::string ip;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ip = ipOf(ss, port);
  bool admitted;
  {
    std::lock_guard lock(mu_);
    admitted = quota_.tryTake(ip);
  }
  if (!admitted) {
    std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
        "Retry-After: 5\r\nConnection: close\r\nContent-Length: " +
        std::to_string(sizeof kBusyBody - 1) + "\r\n\r\n" + kBusyBody;
    (void)::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    closeSocket(sock);
    return false;
  }

  bool ok = true;
  {
    GuardedStream stream(sock, ip, port, limits_, stopping_);
    for (std::size_t served = 0; served < limits_.keepAliveMax; ++served) {
      if (stopping_ || !stream.awaitRequest()) break;
      stream.beginRequest();
      bool closed = false;
      tlRequest = &stream.state();
      ok = process_request(stream, served + 1 == limits_.keepAliveMax, closed, {});
      tlRequest = nullptr;
      if (!ok || closed || stream.state().closeAfter ||
          stream.state().breach != Breach::none)
        break;
    }
  }
  closeSocket(sock);
  std::lock_guard lock(mu_);
  quota_.release(ip);
  return ok;
}

}  // namespace morvo::svc
