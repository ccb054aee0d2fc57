// The data plane spread over shards: one io_context and one thread per shard, each with its
// own slice of the data ports. A session is placed on one shard when it starts and every one
// of its connections lands there, so the hello, heartbeat and close paths take no lock and
// make no hop between threads.
//
// Threads: listen() and run() once from the controlling thread, then attach(), endSession()
// and stats() from any thread (attach and endSession take one short lock for the placement
// counts); stop() then join() once at the end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/data_plane.h"
#include "server/pacing.h"

namespace morvo::svc {

class DataShards {
 public:
  // `threads` shards over cfg's port range; listen() fails when there are fewer ports.
  DataShards(int threads, DataPlane::Config cfg, SessionTable& table, EventLog& log,
             ConnectionBudget& budget, Metrics& metrics);
  DataShards(const DataShards&) = delete;
  DataShards& operator=(const DataShards&) = delete;
  ~DataShards();

  std::expected<void, std::string> listen();
  void run();
  // Places a new session (before it is published) on the shard with the most free room and
  // records the shard and its ports in the session.
  void attach(Session& s);
  // Places a session on the given shard (a fleet's data node: where its first hello came in).
  void attachTo(Session& s, std::size_t shard);
  // Before listen(): who may take in a session the table does not know from a hello that
  // arrived on `shard` (see DataPlane::onUnknownHello).
  using UnknownHello = std::function<std::shared_ptr<Session>(std::string_view id,
                                                              std::string_view token,
                                                              std::size_t shard)>;
  void onUnknownHello(UnknownHello fn) { unknownHello_ = std::move(fn); }
  // The port slice of each shard, after listen().
  std::vector<PortSlice> slices() const;
  void endSession(const std::shared_ptr<Session>& s);
  // Runs fn with the session's data-plane state on its shard's thread, after every close
  // posted before it (so it sees the final tally).
  void afterClose(const std::shared_ptr<Session>& s, std::function<void(const DataSession&)> fn);
  void stop();
  void join();
  // Counters summed over the shards; nullopt when a shard does not answer.
  std::optional<DataPlane::Stats> stats();

  std::size_t size() const { return shards_.size(); }

 private:
  struct Shard {
    net::io_context io{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    PortSlice ports;
    std::unique_ptr<DataPlane> plane;
    std::thread thread;
    int64_t placed = 0;  // connections reserved by its running sessions; guarded by mu_
  };

  int threads_;
  DataPlane::Config cfg_;
  SessionTable& table_;
  EventLog& log_;
  ConnectionBudget& budget_;
  Metrics& metrics_;
  std::vector<std::unique_ptr<Shard>> shards_;
  UnknownHello unknownHello_;
  std::atomic<std::size_t> pendingAll_{0};  // connections owing their hello, all shards
  std::mutex mu_;
};

// Shards for --threads: the given number, or one per core (at most one per data port).
int shardCount(int threadsOption, int portCount, unsigned cores);

}  // namespace morvo::svc
