// File: app/state/ping_state_store.h
//
// `PingStateStore`: the last ping result of each peer and the pings that
// run, so that every screen shows the same state. At most one ping per peer
// at a time; pings of different peers run side by side. Memory only; GUI
// thread only.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/util/change_notifier.h"
#include "app/util/pending.h"

namespace velmora::state {

// The outcome of one ping as the bridge reports it.
struct PingResult {
  bool ok = false;
  double latencyMs = 0;
  std::string via;
  std::string error;
  friend bool operator==(const PingResult&, const PingResult&) = default;
};

class PingStateStore final : public util::ChangeNotifier {
 public:
  // Pings an address within a time limit (the window's bridge client).
  using PingOperation = std::function<util::Pending<PingResult>(const std::string& address,
                                                                std::chrono::milliseconds timeout)>;
  static constexpr std::chrono::milliseconds kPingTimeout{3000};

  explicit PingStateStore(PingOperation ping) : ping_(std::move(ping)) {}

  // Pings the peer and records the result; none for an empty id or address.
  // While the peer's ping runs, answers its last result at once. A ping that
  // fails is recorded as not ok with the error's text.
  util::Pending<std::optional<PingResult>> ping(const std::string& peerId, const std::string& address);

  bool isInflight(const std::string& peerId) const { return inFlight_.count(peerId) != 0; }
  std::optional<PingResult> resultFor(const std::string& peerId) const;
  // Forgets every result and running ping (notifies only when there were any).
  void clearAll();

 private:
  PingOperation ping_;
  std::map<std::string, PingResult> results_;
  std::set<std::string> inFlight_;
  QObject alive_;
};

}  // namespace velmora::state
