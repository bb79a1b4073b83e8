/*
 * Builds, compares and prints snapshots of the machine's network. GetState lists the interfaces,
 * reads the default route and passes both to NewState, which fills the maps and the address family
 * flags; it then adds the login proxy if a usable address exists. Equal and InterfaceDiff walk the
 * same maps, one for a yes or no and the other for a text, and String prints only the interfaces
 * that Selected lets through.
 */
#include "net/netmon/state.h"

#include <algorithm>

#include "base/sprintf.h"
#include "feature/feature.h"
#include "net/httpclient/message.h"

namespace halvern::netmon {

bool State::HasIP(const netip::Addr& ip) const {
  for (const auto& [name, prefixes] : InterfaceIPs) {
    for (const netip::Prefix& p : prefixes) {
      if (p.addr() == ip) return true;
    }
  }
  return false;
}

bool State::Equal(const State& o) const {
  if (HaveV6 != o.HaveV6 || HaveV4 != o.HaveV4 || IsExpensive != o.IsExpensive ||
      DefaultRouteInterface != o.DefaultRouteInterface || HTTPProxy != o.HTTPProxy || PAC != o.PAC ||
      Interface.size() != o.Interface.size() || InterfaceIPs.size() != o.InterfaceIPs.size()) {
    return false;
  }
  // The sizes are already known to match, so finding each of this side's names in o proves that
  // both have the same set of names.
  for (const auto& [name, iface] : Interface) {
    auto it = o.Interface.find(name);
    if (it == o.Interface.end() || !iface.Equal(it->second)) return false;
  }
  for (const auto& [name, prefixes] : InterfaceIPs) {
    auto it = o.InterfaceIPs.find(name);
    // A name missing from o compares as an empty list, so only a non-empty list makes a difference
    // here. The vector comparison depends on order: the same prefixes in another order are
    // unequal.
    const std::vector<netip::Prefix> none;
    const auto& other = it == o.InterfaceIPs.end() ? none : it->second;
    if (prefixes != other) return false;
  }
  return true;
}

namespace {

const char* Family(const netip::Addr& ip) { return ip.Is4() ? "4" : "6"; }

// Decides whether the summary shows an interface. The default route's interface passes before the
// up check, so it appears even when down; any other must be up and hold a global or private
// address that is neither link-local nor loopback.
bool Selected(const State& s, const std::string& name, const Interface& iface) {
  if (!iface.Interface) return false;
  if (name == s.DefaultRouteInterface) return true;
  auto it = s.InterfaceIPs.find(name);
  if (it == s.InterfaceIPs.end() || !iface.IsUp()) return false;
  for (const netip::Prefix& p : it->second) {
    const netip::Addr& ip = p.addr();
    if (ip.IsLinkLocalUnicast() || ip.IsLoopback()) continue;
    if (ip.IsGlobalUnicast() || ip.IsPrivate()) return true;
  }
  return false;
}

}  // namespace

std::string State::String() const {
  // The pointers refer to keys of the Interface map, which this const method does not change, so
  // they stay valid.
  std::vector<const std::string*> names;
  for (const auto& [name, iface] : Interface) {
    if (Selected(*this, name, iface)) names.push_back(&name);
  }
  // Up interfaces come first, then names in byte order: an up en1 precedes a down en0.
  std::stable_sort(names.begin(), names.end(), [&](const std::string* a, const std::string* b) {
    const bool ua = Interface.at(*a).IsUp(), ub = Interface.at(*b).IsUp();
    if (ua != ub) return ua;
    return *a < *b;
  });
  std::string out = Sprintf("interfaces.State{defaultRoute=%v ifs={", DefaultRouteInterface);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = *names[i];
    if (i > 0) out += ' ';
    if (!Interface.at(name).IsUp()) {
      out += Sprintf("%s:down", name);
      continue;
    }
    out += name + ":[";
    bool first = true;
    auto it = InterfaceIPs.find(name);
    // The conditional yields a copy of the list, or an empty one if the name has no entry. The
    // range-for keeps that temporary alive, so the reference ip stays valid throughout the loop.
    for (const netip::Prefix& p : it == InterfaceIPs.end() ? std::vector<netip::Prefix>{} : it->second) {
      const netip::Addr& ip = p.addr();
      if (ip.IsMulticast()) continue;
      if (!first) out += ' ';
      first = false;
      if (ip.IsLoopback()) {
        out += Sprintf("lo%s", Family(ip));
      } else if (ip.IsLinkLocalUnicast()) {
        out += Sprintf("llu%s", Family(ip));
      } else {
        out += p.String();
      }
    }
    out += "]";
  }
  out += "}";
  if (IsExpensive) out += " expensive";
  if (!HTTPProxy.empty()) out += Sprintf(" httpproxy=%s", HTTPProxy);
  if (!PAC.empty()) out += Sprintf(" pac=%s", PAC);
  out += Sprintf(" v4=%v v6=%v}", HaveV4, HaveV6);
  return out;
}

bool StatesEqual(const StatePtr& a, const StatePtr& b) {
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

std::string InterfaceDiff(const StatePtr& old_state, const StatePtr& new_state) {
  if (!old_state && !new_state) return "";
  if (!old_state) return "old=nil";
  if (!new_state) return "new=nil";
  const State& o = *old_state;
  const State& n = *new_state;
  std::vector<std::string> items;
  // The text is an argument, so it is formatted even when the values match and is then dropped.
  auto item = [&](bool differ, std::string text) {
    if (differ) items.push_back(std::move(text));
  };
  item(o.HaveV6 != n.HaveV6, Sprintf("HaveV6: %v->%v", o.HaveV6, n.HaveV6));
  item(o.HaveV4 != n.HaveV4, Sprintf("HaveV4: %v->%v", o.HaveV4, n.HaveV4));
  item(o.IsExpensive != n.IsExpensive, Sprintf("IsExpensive: %v->%v", o.IsExpensive, n.IsExpensive));
  item(o.DefaultRouteInterface != n.DefaultRouteInterface,
       Sprintf("DefaultRoute: %q->%q", o.DefaultRouteInterface, n.DefaultRouteInterface));
  item(o.HTTPProxy != n.HTTPProxy, Sprintf("HTTPProxy: %q->%q", o.HTTPProxy, n.HTTPProxy));
  item(o.PAC != n.PAC, Sprintf("PAC: %q->%q", o.PAC, n.PAC));
  // Only the counts are compared here. If en1 is replaced by en2 the count stays the same, and the
  // change shows up below as one removed and one added item.
  item(o.Interface.size() != n.Interface.size(),
       Sprintf("numInterfaces: %d->%d", o.Interface.size(), n.Interface.size()));
  item(o.InterfaceIPs.size() != n.InterfaceIPs.size(),
       Sprintf("numInterfaceIPs: %d->%d", o.InterfaceIPs.size(), n.InterfaceIPs.size()));
  for (const auto& [name, oi] : o.Interface) {
    auto it = n.Interface.find(name);
    if (it == n.Interface.end()) {
      items.push_back(Sprintf("if %s: removed", name));
      continue;
    }
    const netmon::Interface& ni = it->second;
    if (oi.Equal(ni)) continue;
    // If either side has no OS record, there are no flags, MTU, index or hardware address to
    // compare, and only the description is checked.
    if (oi.Interface && ni.Interface) {
      const OSInterface& a = *oi.Interface;
      const OSInterface& b = *ni.Interface;
      item(a.flags != b.flags, Sprintf("if %s flags: %v->%v", name, FlagsString(a.flags), FlagsString(b.flags)));
      item(a.mtu != b.mtu, Sprintf("if %s MTU: %d->%d", name, a.mtu, b.mtu));
      item(a.index != b.index, Sprintf("if %s index: %d->%d", name, a.index, b.index));
      item(a.hwaddr != b.hwaddr,
           Sprintf("if %s hwaddr: %v->%v", name, HardwareAddrString(a.hwaddr), HardwareAddrString(b.hwaddr)));
    }
    item(oi.Desc != ni.Desc, Sprintf("if %s desc: %q->%q", name, oi.Desc, ni.Desc));
  }
  // The loop above visits only the old names, so new ones need this second pass.
  for (const auto& [name, ni] : n.Interface) {
    if (!o.Interface.contains(name)) items.push_back(Sprintf("if %s: added", name));
  }
  for (const auto& [name, ops] : o.InterfaceIPs) {
    auto it = n.InterfaceIPs.find(name);
    const std::vector<netip::Prefix> none;
    const auto& nps = it == n.InterfaceIPs.end() ? none : it->second;
    item(ops != nps, Sprintf("ips %s: %v->%v", name, ops, nps));
  }
  for (const auto& [name, nps] : n.InterfaceIPs) {
    if (!o.InterfaceIPs.contains(name)) items.push_back(Sprintf("ips %s: added %v", name, nps));
  }
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "; ";
    out += items[i];
  }
  return out;
}

namespace {

std::shared_ptr<State> NewState(const InterfaceList& ifs, int default_route_index) {
  auto s = std::make_shared<State>();
  ForeachInterface(ifs, [&](const Interface& iface, const std::vector<netip::Prefix>& prefixes) {
    const std::string name = iface.Name();
    s->Interface[name] = iface;
    // The lookup creates the entry even when there are no prefixes, so both maps hold the same
    // names.
    auto& list = s->InterfaceIPs[name];
    list.insert(list.end(), prefixes.begin(), prefixes.end());
    // The interface is already recorded by now; these early returns only keep it from setting
    // HaveV4 or HaveV6. Down interfaces and the mesh's own do not count as connectivity.
    if (!IsInterestingInterface(iface, prefixes)) return;
    if (!iface.IsUp() || IsCorvaneInterface(iface, prefixes)) return;
    for (const netip::Prefix& p : prefixes) {
      if (p.addr().IsLoopback()) continue;
      if (IsUsableV6(p.addr())) s->HaveV6 = true;
      if (IsUsableV4(p.addr())) s->HaveV4 = true;
    }
  });
  // An index that matches no listed interface leaves the name empty, just as 0 does.
  if (default_route_index > 0) {
    for (const Interface& iface : ifs) {
      if (iface.Index() == default_route_index) s->DefaultRouteInterface = iface.Name();
    }
  }
  return s;
}

// Only the proxy chosen for it matters: the request is never sent.
constexpr std::string_view kLoginEndpointForProxyDetermination = "https://login.corvane.example/";

// A missing hook, a hook error and the answer "no proxy" all give an empty string. Only a failure
// to build the request is returned as an error, which then makes GetState fail too.
Result<std::string> ProxyForLogin() {
  HV_ASSIGN_OR_RETURN(httpclient::Request req,
                      httpclient::NewRequest(Background(), "GET", kLoginEndpointForProxyDetermination));
  if (!feature::HookProxyFromEnvironment.IsSet()) return std::string();
  auto proxy = feature::HookProxyFromEnvironment.GetOrNil()(req);
  if (!proxy.ok() || !proxy->has_value()) return std::string();
  return (*proxy)->String();
}

}  // namespace

StatePtr BuildState(const InterfaceList& ifs, int default_route_index) { return NewState(ifs, default_route_index); }

Result<StatePtr> GetState() {
  HV_ASSIGN_OR_RETURN(InterfaceList ifs, GetInterfaceList());
  // A missing default route leaves the name empty.
  auto index = DefaultRouteInterfaceIndex();
  auto s = NewState(ifs, index.ok() ? *index : 0);
  // The proxy is asked for only when a usable IPv4 or IPv6 address exists. It is written while s
  // still points to a mutable State; the return converts it to a pointer to const.
  if (s->AnyInterfaceUp()) {
    HV_ASSIGN_OR_RETURN(s->HTTPProxy, ProxyForLogin());
  }
  return s;
}

}  // namespace halvern::netmon
