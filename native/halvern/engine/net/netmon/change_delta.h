// File: net/netmon/change_delta.h
//
// `ChangeDelta`: one network change as the monitor publishes it, with the
// reasons the engine might need to rebind its sockets.
#pragma once

#include <string>

#include "base/result.h"
#include "base/time.h"
#include "net/netmon/state.h"

namespace halvern::netmon {

struct ChangeDelta {
  static constexpr std::string_view kTypeName = "netmon.ChangeDelta";

  Duration JumpDuration{0};
  std::string DefaultRouteInterface;
  bool DefaultInterfaceChanged = false;
  bool IsLessExpensive = false;
  bool HasPACOrProxyConfigChanged = false;
  bool InterfaceIPsChanged = false;
  bool AvailableProtocolsChanged = false;
  bool DefaultInterfaceMaybeViable = false;
  bool IsInitialState = false;
  bool RebindLikelyRequired = false;

  // The new snapshot; never absent.
  const StatePtr& CurrentState() const { return new_; }
  bool AnyInterfaceUp() const { return new_->AnyInterfaceUp(); }
  bool TimeJumped() const { return JumpDuration > Duration(0); }
  bool InterfaceIPDisappeared(const netip::Addr& ip) const;
  // "old: ... new: ...", the difference and the rebind reasons.
  std::string StateDesc() const;

 private:
  friend Result<ChangeDelta> NewChangeDelta(StatePtr, StatePtr, Duration, bool);
  StatePtr old_;
  StatePtr new_;
};

// `force_viable` makes DefaultInterfaceMaybeViable true whatever the
// interface. Fails with "new state cannot be nil".
Result<ChangeDelta> NewChangeDelta(StatePtr old_state, StatePtr new_state, Duration jump, bool force_viable);

// Whether an interesting interface gained, lost or changed routable
// addresses or its up state.
bool IsInterestingInterfaceChange(const State& old_state, const State& new_state);

}  // namespace halvern::netmon
