// The ry-morvo-service binary as scripts use it: the ready line, the exit statuses, and a clean
// stop on SIGTERM and SIGINT that closes the data connections.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>

#include "platform/process.h"
#include "service_fixture.h"

extern char** environ;

namespace morvo::svc {
namespace {

using namespace morvo::svc::testing;

// A child process of the service binary with its standard output on a pipe and its standard
// error in a file (by default discarded).
class Child {
 public:
  explicit Child(std::vector<std::string> args, const std::string& errPath = "/dev/null") {
    // Tests run in parallel: no admin listener on the fixed default port unless asked for.
    args.insert(args.begin(), "--admin-listen=");
    args.insert(args.begin(), MORVO_SERVICE_BINARY);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return pid_; }

  // The first line of standard output, read within `limit`.
  std::string firstLine(milliseconds limit) {
    std::string line;
    const auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char ch;
      if (::read(out_, &ch, 1) != 1) break;
      if (ch == '\n') return line;
      line.push_back(ch);
    }
    return line;
  }
  std::string restOfOutput() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  // Exit status within `limit`, or -1.
  int waitExit(milliseconds limit) {
    const auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

struct ReadyLine {
  int port, first, last;
};

// "listening control=127.0.0.1:PORT data=127.0.0.1:FIRST-LAST", exactly.
std::optional<ReadyLine> parseReadyLine(const std::string& line) {
  ReadyLine r{};
  int used = 0;
  if (std::sscanf(line.c_str(), "listening control=127.0.0.1:%d data=127.0.0.1:%d-%d%n", &r.port,
                  &r.first, &r.last, &used) != 3 ||
      used != static_cast<int>(line.size()))
    return std::nullopt;
  return r;
}

TEST(ServiceBinary, HelpAndBadOptions) {
  Child help({"--help"});
  EXPECT_NE(help.firstLine(milliseconds(5000)).find("Usage: "), std::string::npos);
  EXPECT_EQ(help.waitExit(milliseconds(5000)), 0);
  Child bad({"--no-such-option"});
  EXPECT_EQ(bad.waitExit(milliseconds(5000)), 2);
  Child badValue({"--nat-mode", "sideways"});
  EXPECT_EQ(badValue.waitExit(milliseconds(5000)), 2);
}

TEST(ServiceBinary, StopsCleanlyOnSignalsClosingEveryConnection) {
  std::mt19937 rng(std::random_device{}());
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    // Another process may hold the range: try a few.
    std::unique_ptr<Child> child;
    std::string line;
    int base = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
      base = std::uniform_int_distribution<int>(20000, 31990)(rng);
      child = std::make_unique<Child>(std::vector<std::string>{
          "--listen", "127.0.0.1:0", "--port-base", std::to_string(base), "--port-count", "2",
          "--drain-sec", "0"});
      line = child->firstLine(milliseconds(5000));
      if (!line.empty()) break;
      child->waitExit(milliseconds(2000));
    }
    const auto ready = parseReadyLine(line);
    ASSERT_TRUE(ready) << line;
    const int port = ready->port;
    EXPECT_EQ(ready->first, base);
    EXPECT_EQ(ready->last, base + 1);

    const auto who = get(port, "/api/whoami");
    EXPECT_EQ(who.status, 200);
    const SessionInfo s = startSession(port);
    DataConn c(s.portBase);
    c.send(helloFor(s));
    EXPECT_EQ(c.wait(milliseconds(1000)), DataConn::Event::data);

    ASSERT_EQ(::kill(child->pid(), sig), 0);
    EXPECT_EQ(c.waitEnd(milliseconds(5000)), DataConn::Event::closed);
    EXPECT_EQ(child->waitExit(milliseconds(10000)), 0);
    EXPECT_EQ(child->restOfOutput(), "");
    // Nothing listens any more.
    EXPECT_FALSE(DataConn(s.portBase).connected());
  }
}

// Starts the binary on a free control port and a data range picked at random (retried when
// taken); returns the control port, or 0.
int startChild(std::unique_ptr<Child>& child, std::vector<std::string> extra, int portCount,
               const std::string& errPath = "/dev/null") {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int base = std::uniform_int_distribution<int>(20000, 32000 - portCount)(rng);
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--port-base",
                                     std::to_string(base), "--port-count",
                                     std::to_string(portCount)};
    args.insert(args.end(), extra.begin(), extra.end());
    child = std::make_unique<Child>(args, errPath);
    const std::string line = child->firstLine(milliseconds(5000));
    if (const auto r = parseReadyLine(line)) return r->port;
    child->waitExit(milliseconds(2000));
  }
  return 0;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two whole sessions through the binary, one ended by its final report and one that expires,
// with a hello and a report that carry the wrong token: no token, nor half of one, appears in
// anything the service writes.
TEST(ServiceBinary, NoTokenInAnyOutputThroughWholeSessions) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("morvo-token-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string errPath = (dir / "stderr.txt").string();
  const std::string logPath = (dir / "reports.jsonl").string();
  std::unique_ptr<Child> child;
  const int port = startChild(child,
                              {"--heartbeat-ms", "100", "--session-ttl", "1", "--report-log",
                               logPath},
                              2, errPath);
  ASSERT_NE(port, 0);
  const SessionInfo a = startSession(port);
  const SessionInfo b = startSession(port);
  ASSERT_FALSE(a.token.empty());
  ASSERT_FALSE(b.token.empty());

  DataConn ca(a.portBase);
  ca.send(helloFor(a));
  EXPECT_EQ(ca.wait(milliseconds(1000)), DataConn::Event::data);
  DataConn wrong(a.portBase + 1);
  wrong.send("RYMORVO1 " + a.id + " " + b.token + "\n");
  EXPECT_EQ(wrong.waitEnd(milliseconds(1000)), DataConn::Event::closed);
  DataConn cb(b.portBase);
  cb.send(helloFor(b));
  EXPECT_EQ(cb.wait(milliseconds(1000)), DataConn::Event::data);

  EXPECT_EQ(sendReport(port, a).status, 200);
  EXPECT_EQ(sendReport(port, {a.id, b.token, 0, 0}).status, 403);
  EXPECT_EQ(sendReport(port, a, {{"phase", "hold"}}).status, 200);
  EXPECT_EQ(sendReport(port, a, {{"reason", "done"}, {"live", 0}}).status, 200);
  EXPECT_EQ(ca.waitEnd(milliseconds(2000)), DataConn::Event::closed);
  // b never reports: it expires and its connection is closed.
  EXPECT_EQ(cb.waitEnd(milliseconds(4000)), DataConn::Event::closed);
  EXPECT_EQ(sendReport(port, b).status, 404);

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  EXPECT_EQ(child->waitExit(milliseconds(10000)), 0);
  const std::string out = child->restOfOutput();
  const std::string err = fileText(errPath);
  const std::string log = fileText(logPath);
  std::filesystem::remove_all(dir);

  // The outputs hold what they should, so that the search below looks at real text.
  EXPECT_NE(err.find("session " + a.id + " start"), std::string::npos) << err;
  EXPECT_NE(err.find("session " + a.id + " end reason=\"done\""), std::string::npos) << err;
  EXPECT_NE(err.find("session " + b.id + " expired"), std::string::npos) << err;
  EXPECT_NE(err.find("SIGTERM"), std::string::npos) << err;
  EXPECT_NE(log.find(a.id), std::string::npos) << log;
  EXPECT_NE(log.find("\"final\":true"), std::string::npos) << log;
  for (const SessionInfo* s : {&a, &b}) {
    const std::string& token = s->token;
    const std::string pieces[] = {token, token.substr(0, token.size() / 2),
                                  token.substr(token.size() / 2)};
    for (const auto& piece : pieces) {
      EXPECT_EQ(out.find(piece), std::string::npos) << "stdout: " << out;
      EXPECT_EQ(err.find(piece), std::string::npos) << "stderr: " << err;
      EXPECT_EQ(log.find(piece), std::string::npos) << "report log: " << log;
    }
  }
}

// One session of 19,000 connections: every one is admitted and heartbeating, and the final
// report closes them all. The service runs as its own process: each process here may hold at
// most 20,000 descriptors, and this one holds the client side.
TEST(ServiceBinary, HoldsNineteenThousandConnectionsOfOneSession) {
  constexpr int kConns = 19000;
  morvo::platform::raiseDescriptorLimit();
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < kConns + 200) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur;

  std::unique_ptr<Child> child;
  // No report comes while the connections are opened, which takes longer than the default
  // session lifetime under a sanitizer on a busy machine.
  // A session reserves the tier it asks for: with 20,000 descriptors in all, 19,000 fits once
  // the reserve for pending hellos and control connections is small.
  const int port = startChild(child,
                              {"--heartbeat-ms", "500", "--session-ttl", "600", "--max-pending",
                               "500", "--http-max-connections", "64"},
                              10);
  ASSERT_NE(port, 0);
  const SessionInfo s = startSession(port, kConns);
  ASSERT_FALSE(s.id.empty());

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  std::vector<int> fds;
  fds.reserve(kConns);
  const std::string hello = helloFor(s);
  for (int i = 0; i < kConns; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.portBase + i % s.portCount));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "connection " << i << ": " << std::strerror(errno);
      if (fd >= 0) ::close(fd);
      break;
    }
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(fds.size());
    ASSERT_EQ(::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
    fds.push_back(fd);
  }
  ASSERT_EQ(fds.size(), static_cast<size_t>(kConns));

  // Read until every connection has heard a heartbeat, then until every one has ended.
  enum : uint8_t { silent, beating, ended };
  std::vector<uint8_t> state(fds.size(), silent);
  auto pump = [&](uint8_t goal, int& reached, milliseconds limit) {
    const auto end = SteadyClock::now() + limit;
    epoll_event evs[512];
    char buf[512];
    while (reached < kConns && SteadyClock::now() < end) {
      const int k = ::epoll_wait(ep, evs, 512, 100);
      for (int j = 0; j < k; ++j) {
        const uint32_t i = evs[j].data.u32;
        const ssize_t r = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0 && state[i] == silent) {
          state[i] = beating;
          if (goal == beating) ++reached;
        } else if (r == 0 || (r < 0 && errno != EAGAIN)) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
          if (state[i] != ended && goal == ended) ++reached;
          state[i] = ended;
        }
      }
    }
  };
  int beatingCount = 0;
  pump(beating, beatingCount, milliseconds(90000));
  EXPECT_EQ(beatingCount, kConns);
  EXPECT_EQ(std::count(state.begin(), state.end(), ended), 0);

  ASSERT_EQ(sendReport(port, s, {{"reason", "done"}, {"live", 0}}).status, 200);
  int endedCount = 0;
  pump(ended, endedCount, milliseconds(60000));
  EXPECT_EQ(endedCount, kConns);

  for (int fd : fds) ::close(fd);
  ::close(ep);
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  EXPECT_EQ(child->waitExit(milliseconds(20000)), 0);
}

}  // namespace
}  // namespace morvo::svc
