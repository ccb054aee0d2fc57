// The write side that both result stores share: rows wait in a bounded queue for one writer
// thread, so no request, sweep or hello waits on the database. The thread writes what is queued
// in one batch at a time, and prunes old rows on a period and when asked. The store supplies
// how to write a batch and how to prune, and closes its own connections once stop() returns.
// Thread-safe: record/flush/pruneNow/errors from any thread; start() and stop() from one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "server/store/store.h"

namespace morvo::svc {

class ResultWriter {
 public:
  struct Ops {
    // Writes the whole batch or nothing; false with the reason.
    std::function<bool(std::deque<ResultRow>& batch, std::string& error)> write;
    // The rows deleted, or -1 with the reason.
    std::function<int64_t(std::string& error)> prune;
    // One line about a lost row or a failed write or prune.
    std::function<void(const std::string& what)> complain;
  };

  ResultWriter(std::size_t maxQueued, std::chrono::steady_clock::duration pruneEvery, Ops ops);
  ~ResultWriter();  // stops the thread if stop() was not called
  ResultWriter(const ResultWriter&) = delete;
  ResultWriter& operator=(const ResultWriter&) = delete;

  void start();
  // Queues a row; beyond maxQueued rows, or once stopping, it is dropped and counted.
  void record(ResultRow row);
  // Returns once every row queued before the call is written or lost, or the store is closed.
  void flush();
  // Prunes on the writer thread and waits for it: the rows deleted, -1 on failure or when closed.
  int64_t pruneNow();
  // Takes no more rows, lets the thread write what is queued and joins it. True on the first
  // call only: the caller then closes its connections and calls closed().
  bool stop();
  // Wakes whoever still waits in flush() or pruneNow().
  void closed();
  // Rows lost so far: dropped at the queue or in a failed write.
  int64_t errors() const;

 private:
  void loop();

  const std::size_t maxQueued_;
  const std::chrono::steady_clock::duration pruneEvery_;
  const Ops ops_;

  mutable std::mutex mu_;
  std::condition_variable wake_;      // the writer: rows, a prune or stop
  std::condition_variable progress_;  // waiters in flush() and pruneNow()
  std::deque<ResultRow> queue_;
  uint64_t queued_ = 0;   // rows ever accepted into the queue
  uint64_t written_ = 0;  // rows the writer finished with (written or failed)
  uint64_t pruneAsked_ = 0, pruneDone_ = 0;
  int64_t lastPruned_ = 0;
  int64_t errors_ = 0;
  bool stopping_ = false;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace morvo::svc
