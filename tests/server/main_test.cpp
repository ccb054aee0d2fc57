// The ry-morvo-service binary as scripts use it: the ready line, the exit statuses, and a clean
// stop on SIGTERM and SIGINT that closes the data connections.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <random>
#include <regex>

#include "service_fixture.h"

extern char** environ;

namespace morvo::svc {
namespace {

using namespace morvo::svc::testing;

// A child process of the service binary with its standard output on a pipe.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), MORVO_SERVICE_BINARY);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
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
    std::smatch m;
    std::string line;
    int base = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
      base = std::uniform_int_distribution<int>(20000, 31990)(rng);
      child = std::make_unique<Child>(std::vector<std::string>{
          "--listen", "127.0.0.1:0", "--port-base", std::to_string(base), "--port-count", "2"});
      line = child->firstLine(milliseconds(5000));
      if (!line.empty()) break;
      child->waitExit(milliseconds(2000));
    }
    const std::regex ready(R"(listening control=127\.0\.0\.1:(\d+) data=127\.0\.0\.1:(\d+)-(\d+))");
    ASSERT_TRUE(std::regex_match(line, m, ready)) << line;
    const int port = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), base);
    EXPECT_EQ(std::stoi(m[3]), base + 1);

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

}  // namespace
}  // namespace morvo::svc
