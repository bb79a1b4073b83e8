/*
 * Compares two snapshots of the network state and works out what changed and whether a rebind is
 * likely to be needed. NewChangeDelta sets the individual flags first and then combines them into
 * RebindLikelyRequired, so a new flag must be set before that point. It keeps both snapshots in
 * the result, where InterfaceIPDisappeared and StateDesc read them later. The old snapshot may be
 * null, which marks the initial state, but a null new one is refused.
 */
#include "net/netmon/change_delta.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/sprintf.h"

namespace halvern::netmon {
namespace {

// A jump of at least this length is reason enough for a rebind with no other change: 10 minutes
// counts, 9 does not.
constexpr Duration kRebindJump = std::chrono::minutes(10);

std::vector<netip::Prefix> RoutableIPs(const std::vector<netip::Prefix>& prefixes) {
  static const netip::Prefix mc4 = netip::MustParsePrefix("224.0.0.0/24");
  static const netip::Prefix mc6 = netip::MustParsePrefix("ff02::/16");
  std::vector<netip::Prefix> out;
  for (const netip::Prefix& p : prefixes) {
    const netip::Addr& ip = p.addr();
    if (mc4.Contains(ip) || mc6.Contains(ip)) continue;
    if (IsUsableV4(ip) || IsUsableV6(ip)) out.push_back(p);
  }
  return out;
}

// Takes copies because it sorts them, so that the same addresses listed in another order do not
// count as a change.
bool PrefixesEqual(std::vector<netip::Prefix> a, std::vector<netip::Prefix> b) {
  if (a.size() != b.size()) return false;
  auto by_addr = [](const netip::Prefix& x, const netip::Prefix& y) { return x.addr() < y.addr(); };
  std::stable_sort(a.begin(), a.end(), by_addr);
  std::stable_sort(b.begin(), b.end(), by_addr);
  return a == b;
}

// Whether an interface of `from` changed in a way that counts, seen against `to`.
bool AnyChanged(const State& from, const State& to) {
  for (const auto& [name, iface] : from.Interface) {
    auto ips = from.InterfaceIPs.find(name);
    const auto routable = RoutableIPs(ips == from.InterfaceIPs.end() ? std::vector<netip::Prefix>{} : ips->second);
    // An interface without routable addresses in `from` is skipped here, so its loss or a change
    // of its up state does not count.
    if (!IsInterestingInterface(iface, routable) || routable.empty()) continue;
    auto other = to.Interface.find(name);
    auto other_ips = to.InterfaceIPs.find(name);
    if (other == to.Interface.end() || other_ips == to.InterfaceIPs.end()) return true;
    if (iface.IsUp() != other->second.IsUp()) return true;
    if (!PrefixesEqual(routable, RoutableIPs(other_ips->second))) return true;
  }
  return false;
}

}  // namespace

bool IsInterestingInterfaceChange(const State& old_state, const State& new_state) {
  // AnyChanged walks only the interfaces of its first argument. The second call, with the states
  // swapped, finds an interface that exists only in the new state.
  return AnyChanged(old_state, new_state) || AnyChanged(new_state, old_state);
}

Result<ChangeDelta> NewChangeDelta(StatePtr old_state, StatePtr new_state, Duration jump, bool force_viable) {
  if (!new_state) {
    std::fprintf(stderr, "[unexpected] NewChangeDelta called with nil new state\n");
    return Error::New("new state cannot be nil");
  }
  ChangeDelta d;
  d.JumpDuration = jump;
  const State& n = *new_state;
  if (old_state) {
    const State& o = *old_state;
    d.AvailableProtocolsChanged = o.HaveV4 != n.HaveV4 || o.HaveV6 != n.HaveV6;
    d.DefaultInterfaceChanged = o.DefaultRouteInterface != n.DefaultRouteInterface;
    d.IsLessExpensive = o.IsExpensive && !n.IsExpensive;
    d.HasPACOrProxyConfigChanged = o.PAC != n.PAC || o.HTTPProxy != n.HTTPProxy;
    d.InterfaceIPsChanged = IsInterestingInterfaceChange(o, n);
  } else {
    // With nothing to compare against, having a default route at all counts as a change of it.
    d.DefaultInterfaceChanged = !n.DefaultRouteInterface.empty();
    d.HasPACOrProxyConfigChanged = true;
    d.InterfaceIPsChanged = true;
    d.IsInitialState = true;
  }
  d.DefaultRouteInterface = n.DefaultRouteInterface;
  if (force_viable) {
    d.DefaultInterfaceMaybeViable = true;
  } else {
    auto it = n.Interface.find(n.DefaultRouteInterface);
    d.DefaultInterfaceMaybeViable = it != n.Interface.end() && it->second.IsUp();
  }
  // Viability gates all the other reasons: with the default interface missing or down, and no
  // force_viable, even a long jump or new addresses ask for no rebind.
  d.RebindLikelyRequired = d.DefaultInterfaceMaybeViable &&
                           (!old_state || jump >= kRebindJump || d.DefaultInterfaceChanged || d.InterfaceIPsChanged ||
                            d.IsLessExpensive || d.HasPACOrProxyConfigChanged || d.AvailableProtocolsChanged);
  // The condition above still tests old_state, so it can be moved only now.
  d.old_ = std::move(old_state);
  d.new_ = std::move(new_state);
  return d;
}

bool ChangeDelta::InterfaceIPDisappeared(const netip::Addr& ip) const {
  // Without an old state nothing can have disappeared, and new_ is then not read.
  return old_ && old_->HasIP(ip) && !new_->HasIP(ip);
}

std::string ChangeDelta::StateDesc() const {
  auto text = [](const StatePtr& s) { return s ? s->String() : std::string("<nil>"); };
  std::string out = Sprintf("old: %v new: %v", text(old_), text(new_));
  if (old_ && new_) {
    if (std::string diff = InterfaceDiff(old_, new_); !diff.empty()) out += Sprintf(" diff: %s", diff);
  }
  if (RebindLikelyRequired) {
    // Several reasons can hold at once, so they are gathered and joined with commas, as in
    // "ips-changed,less-expensive".
    std::vector<std::string> reasons;
    if (!old_) reasons.push_back("initial-state");
    if (TimeJumped()) {
      reasons.push_back(Sprintf("time-jumped(%v)", Duration(std::chrono::round<std::chrono::seconds>(JumpDuration))));
    }
    if (DefaultInterfaceChanged) reasons.push_back("default-if-changed");
    if (InterfaceIPsChanged) reasons.push_back("ips-changed");
    if (IsLessExpensive) reasons.push_back("less-expensive");
    if (HasPACOrProxyConfigChanged) reasons.push_back("pac-proxy-changed");
    if (AvailableProtocolsChanged) reasons.push_back("protocols-changed");
    std::string joined;
    for (size_t i = 0; i < reasons.size(); ++i) joined += (i > 0 ? "," : "") + reasons[i];
    out += Sprintf(" rebind-reason=[%s]", joined);
  }
  return out;
}

}  // namespace halvern::netmon
