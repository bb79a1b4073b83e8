// File: net/netmon/state.h
//
// `State`: one immutable snapshot of the machine's network, with its
// comparison, its one-line summary and the difference text of two snapshots.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/netmon/interfaces.h"
#include "net/netmon/routes.h"

namespace halvern::netmon {

struct State {
  static constexpr std::string_view kTypeName = "netmon.State";

  // Every address of every interface, sorted by address per interface.
  std::map<std::string, std::vector<netip::Prefix>> InterfaceIPs;
  // Every interface, up or down.
  std::map<std::string, netmon::Interface> Interface;
  bool HaveV6 = false;
  bool HaveV4 = false;
  bool IsExpensive = false;  // no source sets it
  std::string DefaultRouteInterface;
  std::string HTTPProxy;
  std::string PAC;  // no source sets it

  bool AnyInterfaceUp() const { return HaveV4 || HaveV6; }
  bool HasIP(const netip::Addr& ip) const;
  bool Equal(const State& o) const;
  std::string String() const;
};

using StatePtr = std::shared_ptr<const State>;

// Absent snapshots: two are equal; one differs from a present one.
bool StatesEqual(const StatePtr& a, const StatePtr& b);
// "" / "old=nil" / "new=nil", else the differing items joined by "; ".
std::string InterfaceDiff(const StatePtr& old_state, const StatePtr& new_state);

// Builds a snapshot from a listing and the default-route interface's index
// (0 for none).
StatePtr BuildState(const InterfaceList& ifs, int default_route_index);
// A snapshot of this machine now.
Result<StatePtr> GetState();

}  // namespace halvern::netmon
