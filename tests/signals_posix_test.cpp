// Stop signals on POSIX. Catching SIGINT and SIGTERM changes the whole process for good, so
// every case runs in a child process of its own (a gtest death test in "threadsafe" style,
// which re-executes this binary) and the test process itself keeps the default dispositions.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/signals.h"

namespace morvo::platform {
namespace {

enum class Op {
  raiseSig,        // raise(): delivered to the calling thread
  killSig,         // kill(getpid()): delivered to whichever thread the kernel picks
  killFromThread,  // kill(getpid()) from a second thread
  take,            // waitStopSignal() on this thread
  takeOnThread,    // a second thread blocks in waitStopSignal() while this one sends signo
};

struct Step {
  Op op;
  int signo = 0;
};

struct Row {
  const char* name;
  std::vector<Step> steps;
  const char* expected;  // the signals taken, in order
};

const char* kindName(StopSignal s) {
  return s == StopSignal::interrupt ? "interrupt" : "terminate";
}

void append(std::string& got, StopSignal s) {
  if (!got.empty()) got += ',';
  got += kindName(s);
}

// Runs in the child: catches the signals, plays the steps and exits 0 exactly when the signals
// taken match. alarm() bounds a wait that would otherwise never end.
[[noreturn]] void playInChild(const Row& row) {
  alarm(20);
  catchStopSignals();
  std::string got;
  for (const Step& step : row.steps) {
    switch (step.op) {
      case Op::raiseSig:
        raise(step.signo);
        break;
      case Op::killSig:
        kill(getpid(), step.signo);
        break;
      case Op::killFromThread:
        std::thread([signo = step.signo] { kill(getpid(), signo); }).join();
        break;
      case Op::take:
        append(got, waitStopSignal());
        break;
      case Op::takeOnThread: {
        StopSignal taken{};
        std::thread waiter([&taken] { taken = waitStopSignal(); });
        kill(getpid(), step.signo);
        waiter.join();
        append(got, taken);
        break;
      }
    }
  }
  std::fprintf(stderr, "taken: %s\n", got.c_str());
  std::fflush(stderr);
  std::_Exit(got == row.expected ? 0 : 1);
}

TEST(StopSignals, CaughtSignalsGoThroughAQueueOfOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<Row> rows = {
      {"SIGINT is an interrupt", {{Op::raiseSig, SIGINT}, {Op::take}}, "interrupt"},
      {"SIGTERM is a termination", {{Op::killSig, SIGTERM}, {Op::take}}, "terminate"},
#ifndef __SANITIZE_THREAD__
      // TSan defers a handler to the receiving thread's next intercepted call; a thread that
      // exits right after kill() can lose it there, never in a plain build.
      {"signal sent from another thread", {{Op::killFromThread, SIGINT}, {Op::take}}, "interrupt"},
#endif
      {"a blocked waiter wakes up", {{Op::takeOnThread, SIGTERM}}, "terminate"},
      {"a signal that finds the queue full is dropped, not queued or swapped in",
       {{Op::raiseSig, SIGINT},
        {Op::raiseSig, SIGTERM},
        {Op::take},
        {Op::killSig, SIGINT},
        {Op::take}},
       "interrupt,interrupt"},
      {"dropping works the other way round",
       {{Op::killSig, SIGTERM},
        {Op::killSig, SIGINT},
        {Op::killSig, SIGINT},
        {Op::take},
        {Op::raiseSig, SIGTERM},
        {Op::take}},
       "terminate,terminate"},
      {"the queue takes signals again once emptied, each one once",
       {{Op::raiseSig, SIGTERM},
        {Op::take},
        {Op::raiseSig, SIGINT},
        {Op::take},
        {Op::takeOnThread, SIGINT}},
       "terminate,interrupt,interrupt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(playInChild(row), testing::ExitedWithCode(0),
                std::string("taken: ") + row.expected + "\n");
  }
}

// A thread that was started before catchStopSignals() (a resolver thread, say) and is the only
// one that does not block the signals: the kernel delivers to it, and the signal must still go
// into the queue rather than end the process.
[[noreturn]] void signalToAThreadStartedEarlier() {
  alarm(20);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread early([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  });
  catchStopSignals();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  kill(getpid(), SIGTERM);
  const StopSignal s = waitStopSignal();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  early.join();
  std::fprintf(stderr, "taken: %s\n", kindName(s));
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(StopSignals, ThreadsStartedBeforeCatchingAreCovered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(signalToAThreadStartedEarlier(), testing::ExitedWithCode(0), "taken: terminate\n");
}

TEST(StopSignals, DefaultsStandUntilCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    EXPECT_EXIT(raise(signo), testing::KilledBySignal(signo), "");
  }
}

}  // namespace
}  // namespace morvo::platform
