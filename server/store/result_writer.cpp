/*
 * Runs the shared write side. record() appends to a bounded queue under mu_ and wakes loop(),
 * which swaps the whole queue into a local batch, writes it through ops_.write with the lock
 * released, then adds to written_ and notifies progress_. flush() and pruneNow() wait on progress_
 * until a counter reaches a target taken at call time, or until closed_ is set. The owner calls
 * start(), then any of the others, then stop(), closes its connections, and then calls closed().
 */
#include "server/store/result_writer.h"

#include <utility>

#include "base/text.h"

namespace morvo::svc {

ResultWriter::ResultWriter(std::size_t maxQueued, std::chrono::steady_clock::duration pruneEvery,
                           Ops ops)
    : maxQueued_(maxQueued), pruneEvery_(pruneEvery), ops_(std::move(ops)) {}

ResultWriter::~ResultWriter() {
  // When the owner never called stop(), the destructor does both halves itself so that waiters in
  // flush() or pruneNow() are released.
  if (stop()) closed();
}

void ResultWriter::start() {
  thread_ = std::thread([this] { loop(); });
}

void ResultWriter::record(ResultRow row) {
  std::string problem;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      ++errors_;
      problem = "closed, a result was dropped";
    } else if (queue_.size() >= maxQueued_) {
      ++errors_;
      problem = strprintf("%zu results waiting, a result was dropped (%lld lost so far)",
                          queue_.size(), static_cast<long long>(errors_));
    } else {
      queue_.push_back(std::move(row));
      ++queued_;
    }
  }
  // ops_.complain runs after mu_ is released, so a slow complaint does not block other callers of
  // record() or the writer.
  if (problem.empty()) {
    wake_.notify_one();
  } else {
    ops_.complain(problem);
  }
}

void ResultWriter::flush() {
  std::unique_lock lock(mu_);
  // The target is a running count, not a queue size: with queued_ at 7 and written_ at 4, flush
  // returns once three more rows finish, whatever is queued after the call.
  const uint64_t target = queued_;
  progress_.wait(lock, [&] { return written_ >= target || closed_; });
}

int64_t ResultWriter::pruneNow() {
  std::unique_lock lock(mu_);
  if (stopping_) return -1;
  // Each call takes its own ticket. loop() sets pruneDone_ to the pruneAsked_ it saw before
  // pruning, so one prune answers every request made before it began.
  const uint64_t target = ++pruneAsked_;
  wake_.notify_one();
  progress_.wait(lock, [&] { return pruneDone_ >= target || closed_; });
  // The wait can also end on closed_ with this ticket still undone; that case gives -1.
  return pruneDone_ >= target ? lastPruned_ : -1;
}

bool ResultWriter::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  return true;
}

void ResultWriter::closed() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  progress_.notify_all();
}

int64_t ResultWriter::errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

void ResultWriter::loop() {
  using Steady = std::chrono::steady_clock;
  auto nextPrune = Steady::now() + pruneEvery_;
  std::deque<ResultRow> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    // The deadline wakes the thread for the periodic prune even when no rows or requests arrive.
    wake_.wait_until(lock, nextPrune, [&] {
      return !queue_.empty() || pruneAsked_ > pruneDone_ || stopping_;
    });
    if (!queue_.empty()) {
      batch.swap(queue_);
      const auto n = static_cast<int64_t>(batch.size());
      lock.unlock();
      std::string err;
      const bool ok = ops_.write(batch, err);
      batch.clear();
      lock.lock();
      if (!ok) errors_ += n;
      const int64_t lost = errors_;
      written_ += static_cast<uint64_t>(n);
      progress_.notify_all();
      if (!ok) {
        lock.unlock();
        ops_.complain(strprintf("write failed, %lld result(s) lost (%lld so far): %s",
                                static_cast<long long>(n), static_cast<long long>(lost),
                                err.c_str()));
        lock.lock();
      }
      continue;  // look at the queue again before pruning or stopping
    }
    // The loop reaches the stop check only with an empty queue and no prune pending, so rows
    // queued before stop() are still written.
    const bool due = Steady::now() >= nextPrune;
    if (pruneAsked_ > pruneDone_ || due) {
      const uint64_t target = pruneAsked_;
      lock.unlock();
      std::string err;
      const int64_t n = ops_.prune(err);
      if (n < 0) ops_.complain("retention failed: " + err);
      lock.lock();
      lastPruned_ = n;
      pruneDone_ = target;
      if (due) nextPrune = Steady::now() + pruneEvery_;
      progress_.notify_all();
      continue;
    }
    if (stopping_) break;
  }
}

}  // namespace morvo::svc
