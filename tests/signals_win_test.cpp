// Stop signals on Windows. A test process under Wine (or ctest on Windows) has no console that
// could send it control events, so the tests call the registered handler routine directly, as
// Windows would on a thread of its own.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/signals.h"
#include "platform/signals_win.h"

namespace morvo::platform {
namespace {

const char* kindName(StopSignal s) {
  return s == StopSignal::interrupt ? "interrupt" : "terminate";
}

// Calls the handler on a thread of its own, as Windows does; returns what it returned.
int sendEvent(unsigned long ctrlType) {
  int handled = -1;
  std::thread([&] { handled = onConsoleCtrl(ctrlType); }).join();
  return handled;
}

// Leaves the queue empty again, so the process stays as the next test expects it.
TEST(StopSignals, CtrlCAndCtrlBreakAreInterruptsInAQueueOfOne) {
  struct Row {
    const char* name;
    std::vector<unsigned long> events;
    std::vector<int> handled;  // what the handler returned for each event
  };
  const std::vector<Row> rows = {
      {"Ctrl+C", {CTRL_C_EVENT}, {TRUE}},
      {"Ctrl+Break", {CTRL_BREAK_EVENT}, {TRUE}},
      // The second event finds the queue full; it is still handled (the process lives on).
      {"Ctrl+C twice", {CTRL_C_EVENT, CTRL_C_EVENT}, {TRUE, TRUE}},
      {"Ctrl+Break then Ctrl+C", {CTRL_BREAK_EVENT, CTRL_C_EVENT}, {TRUE, TRUE}},
      // Events of other kinds are not ours: the next handler (the default) decides.
      {"an unknown event, then Ctrl+C", {7, CTRL_C_EVENT}, {FALSE, TRUE}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (size_t i = 0; i < row.events.size(); ++i) {
      EXPECT_EQ(sendEvent(row.events[i]), row.handled[i]) << "event " << row.events[i];
    }
    EXPECT_STREQ(kindName(waitStopSignal()), "interrupt");
    // Whatever was dropped or ignored above must not be waiting now: the next event is what the
    // next wait returns.
    EXPECT_EQ(sendEvent(CTRL_BREAK_EVENT), TRUE);
    StopSignal next{};
    std::thread waiter([&] { next = waitStopSignal(); });
    waiter.join();
    EXPECT_STREQ(kindName(next), "interrupt");
  }
}

// Console close (and logoff, shutdown) never returns from the handler: Windows would end the
// process as soon as it did. The release ends the process instead, through exitNow, while the
// handler's thread is still blocked. Each case runs in a child process of its own.
[[noreturn]] void closeThenRelease(unsigned long ctrlType) {
  catchStopSignals();
  std::thread([ctrlType] { onConsoleCtrl(ctrlType); }).detach();
  std::fprintf(stderr, "taken: %s\n", kindName(waitStopSignal()));
  exitNow(7);
}

TEST(StopSignals, ConsoleCloseIsATerminationThatWaitsForTheRelease) {
  for (unsigned long ctrlType : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(ctrlType);
    EXPECT_EXIT(closeThenRelease(ctrlType), testing::ExitedWithCode(7), "^taken: terminate\n$");
  }
}

// A real Ctrl+C through the console, after catchStopSignals() has registered the handler. Only
// the console run of tests/wine sets MORVO_CONSOLE_EVENT_TEST: the event reaches every process on
// the console, and in an ordinary run on Windows that would include whoever started the tests.
// The test catches the signals for good, so that run starts this test alone.
TEST(StopSignals, RealCtrlCAfterCatch) {
  if (std::getenv("MORVO_CONSOLE_EVENT_TEST") == nullptr) {
    GTEST_SKIP() << "needs a console of its own (MORVO_CONSOLE_EVENT_TEST)";
  }
  catchStopSignals();
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << "error " << GetLastError();
  EXPECT_STREQ(kindName(waitStopSignal()), "interrupt");
}

}  // namespace
}  // namespace morvo::platform
