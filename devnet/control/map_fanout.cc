// Broadcasts to the long polls, their keep-alives and the fan-out's teardown
// (see map_fanout.h).
#include "devnet/control/map_fanout.h"

#include <algorithm>
#include <thread>

#include "runtime/waitgroup.h"

namespace halvern::devcontrol {
namespace {

// Keep-alive wheel: up to 64 slots, ticks no closer than 10 ms.
size_t WheelSlots(Duration keepalive) {
  // A keep-alive of 100 ms gives 10 slots, 60 s gives the limit of 64, and 5 ms divides to 0 and
  // is raised to 1, which keeps the constructor's division by the slot count valid.
  return static_cast<size_t>(std::clamp<int64_t>(keepalive / (10 * kMillisecond), 1, 64));
}

// Below this many writes a broadcast writes them itself; above, the writer
// tasks take shares of at least this size.
constexpr size_t kWritesPerShare = 64;

size_t WriterCount() {
  // hardware_concurrency may return 0 when the count is unknown; then, as with one core, the
  // broadcasting task does all writes itself.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? cores - 1 : 0;
}

}  // namespace

// Members initialize in the order the class declares them: polls_ before the builder that refers
// to it, writers_ before the pool sized from it. The table and wheel_tick_ use the same slot
// count, so one turn of the wheel takes about one keep-alive period.
MapFanout::MapFanout(ServerState& state)
    : state_(state),
      opts_(state.opts()),
      polls_(WheelSlots(opts_.keepalive)),
      builder_(state, polls_),
      wheel_tick_(opts_.keepalive / static_cast<int64_t>(WheelSlots(opts_.keepalive))),
      writers_(WriterCount()),
      writer_pool_({.name = "devnet-writer", .max_workers = std::max<size_t>(writers_, 1)}) {
  state_.ArmTimer(keepalive_timer_, wheel_tick_, [this] { KeepAliveTick(); });
  // Set before the timer is armed, as ExpiryTick reads it as the start of its first span.
  expiry_checked_ = state_.Now();
  state_.ArmTimer(expiry_timer_, kExpiryCheckInterval, [this] { ExpiryTick(); });
}

void MapFanout::Close() {
  keepalive_timer_->Stop();
  expiry_timer_->Stop();
  {
    MutexLock lk(batch_mu_);
    // From here on Coalesce holds nothing, so no later change can arm the batch timer again.
    batch_closed_ = true;
    if (batch_timer_) batch_timer_->Stop();
  }
  {
    MutexLock lk(pace_mu_);
    for (auto& [id, p] : hostinfo_pace_) {
      if (p.timer) p.timer->Stop();
    }
  }
  for (auto& p : polls_.TakeAll()) {
    // Polls opened by AttachPoll have no request context to watch and leave this empty.
    if (p->stop_watch) p->stop_watch();
    // Waits out a write or a first map in progress; once ended is set, Deliver passes the poll
    // over.
    MutexLock lk(p->mu);
    p->ended = true;
    p->sink->End();
  }
}

void MapFanout::SendFullMaps() {
  Result<std::shared_ptr<const Snapshot>> view = state_.view().TakeSnapshot();
  if (!view.ok()) return;
  const Snapshot& snap = **view;
  BroadcastFramedTo(
      polls_.All(),
      [&](const Poll& p) -> std::optional<std::string> {
        // Skipping nodes the snapshot lacks is what lets the maker below dereference Find without
        // a check.
        if (!snap.Find(p.node)) return std::nullopt;
        return std::to_string(p.node.value());
      },
      [&](const Poll& p) { return builder_.EncodeJSON(builder_.FullMapJSON(*snap.Find(p.node), snap)); });
}

void MapFanout::Broadcast(const std::function<std::optional<std::string>(const Poll&)>& group,
                          const std::function<corvcfg::MapResponse(const Poll&)>& make) {
  BroadcastTo(polls_.All(), group, make);
}

void MapFanout::BroadcastTo(std::vector<std::shared_ptr<Poll>> polls,
                            const std::function<std::optional<std::string>(const Poll&)>& group,
                            const std::function<corvcfg::MapResponse(const Poll&)>& make) {
  BroadcastFramedTo(std::move(polls), group, [&](const Poll& p) { return builder_.Encode(make(p)); });
}

void MapFanout::BroadcastFramedTo(std::vector<std::shared_ptr<Poll>> polls,
                                  const std::function<std::optional<std::string>(const Poll&)>& group,
                                  const std::function<std::shared_ptr<const std::string>(const Poll&)>& make) {
  // Each group's bytes, encoded for its first poll and shared by the rest.
  std::map<std::string, std::shared_ptr<const std::string>> encoded;
  // These point into the map's values, which stay in place as std::map grows.
  std::vector<const std::shared_ptr<const std::string>*> framed(polls.size(), nullptr);
  for (size_t i = 0; i < polls.size(); i++) {
    std::optional<std::string> g = group(*polls[i]);
    if (!g) continue;
    auto it = encoded.find(*g);
    // A null result is stored too, so a message that cannot be encoded is tried once per group and
    // not once per poll.
    if (it == encoded.end()) it = encoded.emplace(std::move(*g), make(*polls[i])).first;
    if (it->second) framed[i] = &it->second;
  }
  // Polls are ended only after every write is done: EndPoll takes the poll's lock and, for a
  // node's last poll, starts another broadcast through NodeChanged.
  for (auto& p : Deliver(polls, framed)) {
    state_.logf()("devnet-control: ending the map stream of node %d: its queue is full or gone", p->node.value());
    EndPoll(p);
  }
}

std::vector<std::shared_ptr<Poll>> MapFanout::Deliver(
    const std::vector<std::shared_ptr<Poll>>& polls,
    const std::vector<const std::shared_ptr<const std::string>*>& framed) {
  auto write = [&](size_t from, size_t to, std::vector<std::shared_ptr<Poll>>& failed) {
    for (size_t i = from; i < to; i++) {
      if (!framed[i]) continue;
      Poll& p = *polls[i];
      MutexLock lk(p.mu);
      if (p.ended) continue;
      if (p.sink->Write(*framed[i])) {
        // Ended here, so that a broadcast racing this one neither writes to
        // it nor logs it again.
        p.ended = true;
        failed.push_back(polls[i]);
      }
    }
  };
  const size_t n = polls.size();
  // With 7 writers and 200 polls, 200 / 64 gives 3 shares of up to 67: 0 to 66, 67 to 133 and 134
  // to 199. With 100 polls there is one share and no task is started.
  const size_t shares = std::min(writers_ + 1, n / kWritesPerShare);
  // Each share has its own list, so the tasks record failures without a lock.
  std::vector<std::vector<std::shared_ptr<Poll>>> failed(std::max<size_t>(shares, 1));
  if (shares <= 1) {
    write(0, n, failed[0]);
    return std::move(failed[0]);
  }
  WaitGroup wg;
  const size_t per = (n + shares - 1) / shares;
  for (size_t k = 1; k < shares; k++) {
    wg.Add(1);
    writer_pool_.Submit([&, k] {
      write(k * per, std::min(n, (k + 1) * per), failed[k]);
      wg.Done();
    });
  }
  write(0, std::min(n, per), failed[0]);
  // The tasks use this call's locals by reference, so it cannot return or read their lists before
  // they finish.
  wg.Wait();
  for (size_t k = 1; k < shares; k++) {
    for (auto& p : failed[k]) failed[0].push_back(std::move(p));
  }
  return std::move(failed[0]);
}

// Success means the node had a poll when the broadcast looked, not that the write was accepted.
Error MapFanout::PushMapResponse(corvcfg::NodeID id, const corvcfg::MapResponse& msg) {
  bool any = false;
  Broadcast(
      [&](const Poll& p) -> std::optional<std::string> {
        if (p.node != id) return std::nullopt;
        any = true;
        return "";
      },
      [&](const Poll&) { return msg; });
  return any ? Error() : Errorf("node %d has no map stream", id.value());
}

void MapFanout::KeepAliveTick() {
  std::vector<std::shared_ptr<Poll>> due = polls_.NextDue();
  if (!due.empty()) {
    corvcfg::MapResponse ka;
    ka.KeepAlive = true;
    BroadcastTo(std::move(due), [](const Poll&) -> std::optional<std::string> { return ""; },
                [&](const Poll&) { return ka; });
  }
  // Rearmed even when no poll was due, since an empty slot must not stop the wheel, and last, so
  // ticks do not overlap.
  keepalive_timer_->Reset(wheel_tick_);
}

}  // namespace halvern::devcontrol
