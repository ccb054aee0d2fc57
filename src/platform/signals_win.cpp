// Console control events as stop signals. Windows runs a console control handler on a new
// thread of its own, so the queue can use an ordinary mutex and condition variable.
#include "platform/signals_win.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/signals.h"

namespace morvo::platform {
namespace {

std::mutex gMu;
std::condition_variable gCv;
std::optional<StopSignal> gSlot;  // the queue of capacity 1

void deliver(StopSignal s) {
  {
    std::lock_guard lock(gMu);
    if (gSlot) return;  // full: dropped
    gSlot = s;
  }
  gCv.notify_one();
}

}  // namespace

int __stdcall onConsoleCtrl(unsigned long ctrlType) {
  switch (ctrlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      deliver(StopSignal::interrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      deliver(StopSignal::terminate);
      // The release ends the process with ExitProcess, which also ends this thread.
      for (;;) Sleep(INFINITE);
    default:
      return FALSE;
  }
}

void catchStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(onConsoleCtrl, TRUE); });
}

StopSignal waitStopSignal() {
  std::unique_lock lock(gMu);
  gCv.wait(lock, [] { return gSlot.has_value(); });
  const StopSignal s = *gSlot;
  gSlot.reset();
  return s;
}

}  // namespace morvo::platform
