// SIGINT and SIGTERM through a handler and a self-pipe. The handler runs on whichever thread the
// kernel picks, so no thread's signal mask matters: threads started before catchStopSignals()
// (a resolver thread, the data plane) are covered as well as later ones. The handler only does
// async-signal-safe work: one lock-free compare-exchange and one write().
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/signals.h"

namespace morvo::platform {
namespace {

// The queue of capacity 1: 0 when empty, else 1 + the StopSignal value.
std::atomic<int> gSlot{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free slot");

// One byte is written for each signal that fills the slot, so a reader that gets a byte always
// finds the slot filled. The handler reads the write end through an atomic.
std::atomic<int> gWakeWrite{-1};

int encode(StopSignal s) { return 1 + static_cast<int>(s); }
StopSignal decode(int v) { return static_cast<StopSignal>(v - 1); }

void onStopSignal(int signo) {
  const int savedErrno = errno;
  int expected = 0;
  const int kind = encode(signo == SIGINT ? StopSignal::interrupt : StopSignal::terminate);
  if (gSlot.compare_exchange_strong(expected, kind)) {
    const char byte = 0;
    ssize_t n;
    do {
      n = write(gWakeWrite.load(), &byte, 1);
    } while (n < 0 && errno == EINTR);
  }
  errno = savedErrno;
}

struct WakePipe {
  int readFd = -1;
  bool ok = false;
  WakePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // At most one byte is ever unread, but the handler must never block, whatever happens.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    readFd = fds[0];
    gWakeWrite.store(fds[1]);
    ok = true;
  }
};

// Made on first use, by either function, before any handler is installed.
const WakePipe& wakePipe() {
  static const WakePipe p;
  return p;
}

}  // namespace

void catchStopSignals() {
  static std::atomic<bool> caught{false};
  if (caught.exchange(true)) return;
  // Without a wake-up pipe nobody could take a caught signal: leave the defaults in place, so
  // that Ctrl+C still ends the program.
  if (!wakePipe().ok) return;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

StopSignal waitStopSignal() {
  const WakePipe& p = wakePipe();
  for (;;) {
    char byte;
    const ssize_t n = p.ok ? read(p.readFd, &byte, 1) : -1;
    if (n == 1) {
      const int v = gSlot.exchange(0);
      if (v != 0) return decode(v);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // No pipe, or a read error that cannot recover: no signal can ever arrive here.
    for (;;) pause();
  }
}

}  // namespace morvo::platform
