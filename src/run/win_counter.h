// Sliding-window event counter: how many events happened within the last `win` nanoseconds.
// Thread-safe: add() takes the counter's own mutex; nothing else is locked while it is held.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace morvo {

struct winCounter {
  explicit winCounter(int64_t windowNs) : win(windowNs) {}

  // Records one event at the current wall-clock time; returns the events inside the window.
  int64_t add();
  // The same with the time given, so the window rules are testable without a clock.
  int64_t add(int64_t nowNs);

  std::mutex mu;
  std::vector<int64_t> marks;  // Unix ns, oldest first
  int64_t win;
};

}  // namespace morvo
