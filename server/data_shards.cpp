/*
 * Spreads the data plane over shards, each with its own io_context, thread, port slice and
 * DataPlane built from a copy of the shared config narrowed to that slice. listen() builds and
 * binds every shard, and run() starts one thread per shard. attach() and attachTo() place sessions
 * by adding to a per-shard count of reserved connections under mu_. endSession() takes that count
 * back once and hands the close to the shard's plane, while afterClose() and stats() reach a
 * shard's thread by posting to it. stop() comes before join(), which drops each work guard so
 * run() can return.
 */
#include "server/data_shards.h"

#include <algorithm>

namespace morvo::svc {

// A positive option is taken as given. Otherwise cores, raised to at least 1, are capped by the
// port count and the result is kept at 1 or more. For example, option 0, 4 ports and 8 cores give
// min(4, 8) = 4, and 0 ports give max(1, 0) = 1.
int shardCount(int threadsOption, int portCount, unsigned cores) {
  if (threadsOption > 0) return threadsOption;
  return std::max(1, std::min(portCount, static_cast<int>(std::max(1u, cores))));
}

DataShards::DataShards(int threads, DataPlane::Config cfg, SessionTable& table, EventLog& log,
                       ConnectionBudget& budget, Metrics& metrics)
    : threads_(threads),
      cfg_(std::move(cfg)),
      table_(table),
      log_(log),
      budget_(budget),
      metrics_(metrics) {}

DataShards::~DataShards() {
  // join() waits for every shard thread, because destroying a std::thread that is still joinable
  // terminates the program.
  stop();
  join();
}

std::expected<void, std::string> DataShards::listen() {
  auto slices = splitPorts(cfg_.portBase, cfg_.portCount, threads_);
  // The error from splitPorts is returned unchanged, before any shard is built.
  if (!slices) return std::unexpected(slices.error());
  for (const auto& slice : *slices) {
    auto sh = std::make_unique<Shard>();
    sh->ports = slice;
    DataPlane::Config c = cfg_;
    c.portBase = slice.base;
    c.portCount = slice.count;
    sh->plane = std::make_unique<DataPlane>(sh->io, c, table_, log_, budget_, metrics_);
    // The descriptor reserve counts the pending connections once for the whole service.
    sh->plane->sharePendingLimit(pendingAll_);
    if (unknownHello_) {
      // Shards are pushed in order, so the current size is the index this shard will have; it is
      // captured so the fleet callback learns which shard a hello arrived on.
      const std::size_t at = shards_.size();
      sh->plane->onUnknownHello([fn = unknownHello_, at](std::string_view id,
                                                         std::string_view token) {
        return fn(id, token, at);
      });
    }
    if (auto r = sh->plane->listen(); !r) {
      // A bind failure discards every shard built so far, along with its listeners, and the shard
      // being built goes out of scope too, so a failed listen() leaves no shard.
      shards_.clear();
      return r;
    }
    shards_.push_back(std::move(sh));
  }
  return {};
}

void DataShards::run() {
  for (auto& sh : shards_) {
    // The work guard keeps run() from returning while a shard has nothing queued, for example
    // before its first connection arrives.
    sh->work.emplace(sh->io.get_executor());
    sh->thread = std::thread([io = &sh->io] { io->run(); });
  }
}

void DataShards::attach(Session& s) {
  std::size_t at = 0;
  {
    std::lock_guard lock(mu_);
    // Every shard has an equal share of the connection budget, so the one with the most free
    // room is the one with the fewest connections reserved on it.
    std::vector<int64_t> room;
    room.reserve(shards_.size());
    // Negating the reserved counts turns fewest reserved into most room. With placed counts 30 and
    // 10, room is -30 and -10, so the second shard is chosen.
    for (const auto& sh : shards_) room.push_back(-sh->placed);
    at = pickShard(room);
    // The count is raised under the lock, so a concurrent attach sees this placement before it
    // makes its own choice.
    shards_[at]->placed += s.reservation;
  }
  s.shard = static_cast<int>(at);
  s.portBase = shards_[at]->ports.base;
  s.portCount = shards_[at]->ports.count;
  shards_[at]->plane->attach(s);
}

void DataShards::attachTo(Session& s, std::size_t at) {
  {
    std::lock_guard lock(mu_);
    // The count is raised just as in attach(), so endSession()'s subtraction balances whichever
    // way the session was placed.
    shards_[at]->placed += s.reservation;
  }
  s.shard = static_cast<int>(at);
  s.portBase = shards_[at]->ports.base;
  s.portCount = shards_[at]->ports.count;
  shards_[at]->plane->attach(s);
}

std::vector<PortSlice> DataShards::slices() const {
  std::vector<PortSlice> out;
  for (const auto& sh : shards_) out.push_back(sh->ports);
  return out;
}

void DataShards::endSession(const std::shared_ptr<Session>& s) {
  // A session with no shard (negative) or an index past the shard list is ignored.
  if (!s || s->shard < 0 || static_cast<std::size_t>(s->shard) >= shards_.size()) return;
  {
    std::lock_guard lock(mu_);
    // Once only: a session can be ended by a final report and by the shutdown at once.
    if (!s->unplaced) {
      s->unplaced = true;
      shards_[static_cast<std::size_t>(s->shard)]->placed -= s->reservation;
    }
  }
  // The plane is called every time, even when the placement was already taken back; only the count
  // change is guarded.
  shards_[static_cast<std::size_t>(s->shard)]->plane->endSession(s);
}

void DataShards::afterClose(const std::shared_ptr<Session>& s,
                            std::function<void(const DataSession&)> fn) {
  // When the session has no data-plane state or no valid shard, fn is never run.
  if (!s || !s->data || s->shard < 0 || static_cast<std::size_t>(s->shard) >= shards_.size())
    return;
  // Posting puts fn behind every handler already queued on that shard's io_context. Capturing the
  // shared_ptr keeps the DataSession alive until fn has run.
  net::post(shards_[static_cast<std::size_t>(s->shard)]->io,
            [ds = s->data, fn = std::move(fn)] { fn(*ds); });
}

void DataShards::stop() {
  for (auto& sh : shards_) sh->plane->stop();
}

void DataShards::join() {
  for (auto& sh : shards_) {
    // The work guard is dropped first so run() returns once handlers drain. The joinable check
    // lets join() run when run() was never called, or a second time after the destructor's own
    // call.
    sh->work.reset();
    if (sh->thread.joinable()) sh->thread.join();
  }
}

std::optional<DataPlane::Stats> DataShards::stats() {
  DataPlane::Stats sum;
  for (auto& sh : shards_) {
    auto st = sh->plane->stats();
    // A single shard that does not answer makes the whole result nullopt rather than a partial
    // sum.
    if (!st) return std::nullopt;
    sum.pending += st->pending;
    sum.pendingAddresses += st->pendingAddresses;
    sum.refusedPending += st->refusedPending;
  }
  return sum;
}

}  // namespace morvo::svc
