// File: devnet/control/poll_table.h
//
// The long polls open now, by node, and the keep-alive wheel they sit in.
// Whether a node is online is whether it has a poll here, so the map
// builder and the fan-out both read this table; neither owns the other.
//
// Locks: a poll's mu, then the table's mu_ (a poll joins holding its own);
// no poll's mu is taken under the table's.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "corvcfg/ids.h"
#include "runtime/context.h"

namespace halvern::devcontrol {

// Where a long poll's messages go. The framed bytes are shared by every
// poll that gets the same message, so a sink must not change them.
class MapSink {
 public:
  virtual ~MapSink() = default;
  // Queues one framed message; an error ends the poll.
  virtual Error Write(const std::shared_ptr<const std::string>& framed) = 0;
  virtual void End() = 0;
};

struct Poll {
  corvcfg::NodeID node;
  std::shared_ptr<MapSink> sink;
  Mutex mu;
  bool ended HV_GUARDED_BY(mu) = false;
  size_t slot = 0;  // in the keep-alive wheel; guarded by the table's mu_
  std::function<bool()> stop_watch;  // set once, before the poll is in the table
  // The request's context lives only as long as someone holds it; held here
  // so that its end (the node went away) reaches stop_watch's callback.
  Context ctx;
};

class PollTable {
 public:
  // A wheel of `slots` slots (at least 1): each tick serves the next, so a
  // poll is due once a turn.
  explicit PollTable(size_t slots);

  // Adds p, in the slot served last: its next turn is a whole turn away.
  void Join(const std::shared_ptr<Poll>& p) HV_EXCLUDES(mu_);
  // Takes p out; false when it was not in. `*last`: no other poll of its
  // node is left.
  bool Leave(const std::shared_ptr<Poll>& p, bool* last) HV_EXCLUDES(mu_);
  // Takes out every poll of the node, or every poll, and gives them.
  std::vector<std::shared_ptr<Poll>> TakeNode(corvcfg::NodeID id) HV_EXCLUDES(mu_);
  std::vector<std::shared_ptr<Poll>> TakeAll() HV_EXCLUDES(mu_);

  std::vector<std::shared_ptr<Poll>> All() HV_EXCLUDES(mu_);
  // The polls of the slot the wheel serves now; the wheel moves on.
  std::vector<std::shared_ptr<Poll>> NextDue() HV_EXCLUDES(mu_);
  size_t Count() HV_EXCLUDES(mu_);
  bool Empty() HV_EXCLUDES(mu_);
  bool IsOnline(corvcfg::NodeID id) HV_EXCLUDES(mu_);

 private:
  // Takes p out of its keep-alive slot.
  void UnslotLocked(const std::shared_ptr<Poll>& p) HV_REQUIRES(mu_);

  RWMutex mu_;  // read-mostly
  std::multimap<int64_t, std::shared_ptr<Poll>> polls_ HV_GUARDED_BY(mu_);
  std::vector<std::vector<std::shared_ptr<Poll>>> wheel_ HV_GUARDED_BY(mu_);
  size_t wheel_next_ HV_GUARDED_BY(mu_) = 0;  // the slot the next tick serves
};

}  // namespace halvern::devcontrol
