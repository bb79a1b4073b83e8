/*
 * Carries out clients' TUN, address, route and DNS requests through an rtnetlink socket and the
 * DNS backend. A request on an interface first finds the device registered for the caller's uid;
 * those that add something then check that no other uid holds the network, and only after that is
 * the kernel touched. claims_ notes by interface index what was added, and together with the link
 * of the DNS override it decides who holds the network, so it has to follow the kernel's state.
 * Claims end when a link disappears or a user is released.
 */
#include "helper/net/net_service.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/ascii.h"
#include "helper/net/mesh_prefixes.h"
#include "helper/net/service_error.h"
#include "platform/tun/tun.h"

namespace velmora::helper::net {
namespace {

using halvern::netip::Addr;
using halvern::netip::MustParseAddr;
using halvern::netip::MustParsePrefix;
using halvern::netip::Prefix;

// Together they cover every address and win over any default route.
const char* const kExitPrefixes[] = {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};
constexpr const char* kProbe = "203.0.113.1";

}  // namespace

// Fails when the netlink socket cannot be opened, so a NetService always has one. The constructor
// is private, which rules out make_unique.
halvern::Result<std::unique_ptr<NetService>> NetService::Open(NetOptions opts) {
  halvern::Result<std::unique_ptr<halvern::rtnl::Socket>> nl = halvern::rtnl::Socket::Open();
  if (!nl.ok()) return nl.error();
  return std::unique_ptr<NetService>(new NetService(std::move(opts), std::move(*nl)));
}

NetService::NetService(NetOptions opts, std::unique_ptr<halvern::rtnl::Socket> nl)
    : opts_(std::move(opts)), nl_(std::move(nl)) {}

// On success the device is in the registry before the descriptor is returned, so the client can
// name it in its next request. On failure fd is -1 and nothing is left for the caller to close.
// Code -1 marks a refused argument, -3 a failed system step.
NetService::TunOutcome NetService::OpenTun(int64_t mtu, const Owner& who) {
  if (mtu < 0 || mtu > 65535) return {-1, ServiceError(-1, "openTun refused invalid mtu " + std::to_string(mtu))};
  halvern::Result<int> fd = halvern::tun::OpenNativeTUN(static_cast<int32_t>(mtu));
  if (!fd.ok()) {
    opts_.service_log("openTun: " + fd.error().Message());
    return {-1, ServiceError(-3, fd.error().Message())};
  }
  halvern::Result<std::string> name = halvern::tun::InterfaceName(*fd);
  // if_nametoindex returns 0 on failure, so 0 stands for both a missing name and a missing index;
  // the message below tells them apart.
  const int ifindex = name.ok() ? static_cast<int>(if_nametoindex(name->c_str())) : 0;
  if (ifindex == 0) {
    ::close(*fd);
    const std::string why = name.ok() ? "no index for " + *name : name.error().Message();
    opts_.service_log("openTun: " + why);
    return {-1, ServiceError(-3, "HalvernOpenNativeTUN failed: " + why)};
  }
  tuns_.Add({*name, ifindex, who});
  opts_.service_log("openTun: minted " + *name + " fd=" + std::to_string(*fd) + " for uid " + std::to_string(who.uid) +
                    " (connection " + std::to_string(who.connection) + ")");
  return {*fd, std::nullopt};
}

// Fills refused only when it finds no device. Callers pass an empty optional and return it
// unchanged on failure.
std::optional<TunDevice> NetService::Own(std::string_view op, const std::string& name, uid_t uid,
                                         std::optional<HelperError>* refused) const {
  std::optional<TunDevice> dev = tuns_.Find(name, uid);
  if (!dev) *refused = ServiceError(-1, std::string(op) + " refused non-utun interface " + name);
  return dev;
}

// The DNS override counts as holding the network even without routes or addresses. Claims with
// both lists empty are skipped, because operator[] creates an entry before the kernel has accepted
// anything. An index no longer in the registry is skipped too, so it cannot lock others out. The
// first match is enough, as one user holds the network at a time.
std::optional<TunDevice> NetService::Holder() const {
  std::vector<int> held;
  if (std::optional<int> dns = opts_.dns->OverridingLink()) held.push_back(*dns);
  for (const auto& [ifindex, c] : claims_) {
    if (!c.routes.empty() || !c.addresses.empty()) held.push_back(ifindex);
  }
  for (int ifindex : held) {
    if (std::optional<TunDevice> dev = tuns_.ByIndex(ifindex)) return dev;
  }
  return std::nullopt;
}

// Returns nothing when the network is free or already uid's, so one user may work with several
// devices. If uid 1000 holds it, a request from 1001 is refused with the caller's own code: -5 for
// exit routes, -1 elsewhere.
std::optional<HelperError> NetService::HeldByAnother(std::string_view op, uid_t uid, int64_t code) const {
  const std::optional<TunDevice> holder = Holder();
  if (!holder || holder->owner.uid == uid) return std::nullopt;
  opts_.service_log(std::string(op) + " refused uid " + std::to_string(uid) + ": " + holder->name + " of uid " +
                    std::to_string(holder->owner.uid) + " holds the network");
  return ServiceError(code, kNetworkInUse);
}

// The protocol tag is tested first: a route without it was not added by this helper and must stay,
// whatever device it uses.
bool NetService::Replaceable(const halvern::rtnl::Route& r, uid_t uid) const {
  if (r.protocol != halvern::rtnl::kRouteProtocol) return false;
  const std::optional<TunDevice> through = tuns_.ByIndex(r.oif);
  return !through || through->owner.uid == uid;
}

bool NetService::DeleteOurRoutes(const Prefix& dst, uid_t uid) {
  halvern::Result<std::vector<halvern::rtnl::Route>> routes = nl_->Routes(dst.addr().Is4() ? AF_INET : AF_INET6);
  if (!routes.ok()) return false;
  bool gone = false;
  for (const halvern::rtnl::Route& r : *routes) {
    // DeleteRoute returns an error that tests true on failure, so a route that could not be
    // deleted keeps its claim and does not count as gone.
    if (r.dst != dst || !Replaceable(r, uid) || nl_->DeleteRoute(r)) continue;
    gone = true;
    // The claim is looked up by the route's own interface, which may be another device of the same
    // user than the one being served.
    if (auto it = claims_.find(r.oif); it != claims_.end()) std::erase(it->second.routes, dst);
  }
  return gone;
}

// Returns true when a route was added, false when the same one was already in place, and an error
// when the kernel refused it. An unreadable table is treated as having no such route, and the add
// then decides.
halvern::Result<bool> NetService::ReplaceRoute(const Prefix& dst, const TunDevice& dev) {
  halvern::Result<std::vector<halvern::rtnl::Route>> routes = nl_->Routes(dst.addr().Is4() ? AF_INET : AF_INET6);
  const auto ours = [&](const halvern::rtnl::Route& r) {
    return r.dst == dst && r.oif == dev.ifindex && r.protocol == halvern::rtnl::kRouteProtocol;
  };
  std::vector<Prefix>& held = claims_[dev.ifindex].routes;
  if (routes.ok() && std::any_of(routes->begin(), routes->end(), ours)) {
    // The route can be in the table without a claim; noting it here lets Holder count it.
    if (std::find(held.begin(), held.end(), dst) == held.end()) held.push_back(dst);
    return false;
  }
  // The user's older routes for dst go first, since one through another device could make the add
  // fail as already existing. The new claim is made only once the add has succeeded.
  DeleteOurRoutes(dst, dev.owner.uid);
  if (halvern::Error err = nl_->AddRoute(dst, dev.ifindex)) return err;
  claims_[dev.ifindex].routes.push_back(dst);
  return true;
}

// An unreadable address list counts as no address, so exit routes are refused rather than
// installed blindly.
bool NetService::HasAddress(const TunDevice& dev, bool ipv4) {
  halvern::Result<std::vector<halvern::rtnl::InterfaceAddress>> addrs = nl_->Addresses();
  if (!addrs.ok()) return false;
  // The kernel's own link-local address routes nothing anywhere.
  for (const auto& a : *addrs) {
    // Counting a link-local fe80:: address would make a device without a usable IPv6 address
    // receive the IPv6 half-space routes.
    if (a.ifindex == dev.ifindex && a.prefix.addr().Is4() == ipv4 && !a.prefix.addr().IsLinkLocalUnicast()) return true;
  }
  return false;
}

// For log text only, so any failure becomes "?" instead of an error.
std::string NetService::InterfaceOf(const Addr& dst) {
  halvern::Result<int> oif = nl_->RouteInterface(dst);
  char name[IF_NAMESIZE] = {};
  if (!oif.ok() || if_indextoname(static_cast<unsigned>(*oif), name) == nullptr) return "?";
  return name;
}

// Checks ownership, then the address, then the holder, before it changes anything. Repeating a
// call that succeeded is harmless.
std::optional<HelperError> NetService::AssignAddress(const std::string& interface_name, const std::string& address,
                                                     int64_t prefix_len, const Owner& who) {
  std::optional<HelperError> refused;
  std::optional<TunDevice> dev = Own("assignAddress", interface_name, who.uid, &refused);
  if (!dev) return refused;
  std::optional<Prefix> local = MeshAddress(address, prefix_len);
  if (!local) {
    return ServiceError(-1, "assignAddress refused invalid address " + address + "/" + std::to_string(prefix_len));
  }
  if (std::optional<HelperError> held = HeldByAnother("assignAddress", who.uid, -1)) return held;
  // An address left on a device of an earlier start of the same user's.
  for (const TunDevice& other : tuns_.Others(interface_name, who.uid)) {
    if (nl_->DeleteAddress(other.ifindex, *local)) continue;
    opts_.route_log("assignAddress: removing " + address + " from stale " + other.name);
    if (auto it = claims_.find(other.ifindex); it != claims_.end()) std::erase(it->second.addresses, *local);
  }
  DeleteOurRoutes(Prefix(local->addr(), local->addr().BitLen()), who.uid);
  // This creates the claim entry but leaves it empty until the add below succeeds. The reference
  // stays good, as a std::map does not move its elements.
  std::vector<Prefix>& held = claims_[dev->ifindex].addresses;
  // EEXIST means the device already has the address: it is claimed below like a new one, but not
  // logged as assigned.
  if (halvern::Error err = nl_->AddAddress(dev->ifindex, *local); err && halvern::rtnl::ErrnoOf(err) != EEXIST) {
    opts_.route_log("assignAddress: " + interface_name + " " + local->String() + ": " + err.Message());
    return ServiceError(-3, "ifconfig failed: " + err.Message());
  } else if (!err) {
    std::string line = "assignAddress: assigned " + local->String() + " on " + interface_name;
    if (local->addr().Is4()) line += " (netmask " + PrefixLenToNetmask(local->bits()) + ")";
    opts_.route_log(line);
  }
  if (std::find(held.begin(), held.end(), *local) == held.end()) held.push_back(*local);
  // Comes last, so a failed assignment never reaches the DNS.
  opts_.dns->Override(interface_name, dev->ifindex);
  return std::nullopt;
}

std::optional<HelperError> NetService::AddCorvnetRoutes(const std::string& interface_name,
                                                        const std::vector<std::string>& prefixes, const Owner& who) {
  std::optional<HelperError> first;
  std::optional<TunDevice> dev = Own("addCorvnetRoutes", interface_name, who.uid, &first);
  if (!dev) return first;
  if (std::optional<HelperError> held = HeldByAnother("addCorvnetRoutes", who.uid, -1)) return held;
  const auto record = [&first](HelperError e) {
    if (!first) first = std::move(e);
  };
  for (const std::string& raw : prefixes) {
    const std::string text(halvern::ascii::Trim(raw, " \t"));
    std::optional<Prefix> p = MeshPrefix(text);
    if (!p) {
      record(ServiceError(-2, "addCorvnetRoutes: invalid CIDR " + text));
      continue;
    }
    halvern::Result<bool> added = ReplaceRoute(*p, *dev);
    if (added.ok()) {
      if (*added) opts_.route_log("addCorvnetRoutes: added " + p->String() + " via " + interface_name);
    } else if (halvern::rtnl::ErrnoOf(added.error()) == EEXIST) {
      // The kernel already has a route for this prefix that ReplaceRoute did not remove. The
      // client gets no error, and no claim is made.
      opts_.service_log("addCorvnetRoutes: route already present for " + p->String());
    } else {
      opts_.route_log("addCorvnetRoutes: route add " + p->String() + ": " + added.error().Message());
      record(ServiceError(-3, "route add failed: " + added.error().Message()));
    }
  }
  return first;
}

// Needs an IPv4 address on the device, so AssignAddress has to come first. A missing IPv6 address
// only skips the two IPv6 halves. One failed route does not stop the others, and the first failure
// is returned.
std::optional<HelperError> NetService::AddExitNodeRoutes(const std::string& interface_name, const Owner& who) {
  std::optional<HelperError> first;
  std::optional<TunDevice> dev = Own("addExitNodeRoutes", interface_name, who.uid, &first);
  if (!dev) return first;
  if (std::optional<HelperError> held = HeldByAnother("addExitNodeRoutes", who.uid, -5)) return held;
  if (!HasAddress(*dev, true)) {
    const std::string msg = "addExitNodeRoutes refused " + interface_name +
                            ": no IPv4 address assigned (installing 0/1+128/1 would blackhole all IPv4 traffic)";
    opts_.service_log(msg);
    return ServiceError(-5, msg);
  }
  const bool ipv6 = HasAddress(*dev, false);
  bool changed = false;
  for (const char* text : kExitPrefixes) {
    const Prefix p = MustParsePrefix(text);
    if (p.addr().Is6() && !ipv6) continue;
    halvern::Result<bool> added = ReplaceRoute(p, *dev);
    if (added.ok() && *added) {
      changed = true;
      opts_.route_log(std::string("addExitNodeRoutes: added ") + text + " via " + interface_name);
    } else if (!added.ok() && halvern::rtnl::ErrnoOf(added.error()) != EEXIST) {
      opts_.route_log(std::string("addExitNodeRoutes: route add ") + text + ": " + added.error().Message());
      if (!first) first = ServiceError(-3, "exit node route add failed: " + added.error().Message());
    }
  }
  // A repeated call that finds the routes in place adds none and logs nothing here.
  if (changed) {
    if (!ipv6) opts_.route_log("addExitNodeRoutes: skipped the IPv6 half-spaces: no IPv6 address on " + interface_name);
    // The engine binds its own sockets to the physical interface, so its
    // traffic needs no scoped default route of ours.
    opts_.route_log("installScopedDefaults: nothing to do; the engine's sockets are bound to their interface");
    opts_.route_log(std::string("addExitNodeRoutes: post-install: ") + kProbe + " -> " +
                    InterfaceOf(MustParseAddr(kProbe)));
  }
  if (opts_.dns->OverridingLink() == dev->ifindex) opts_.dns->SetExitRoutes(true);
  return first;
}

// Makes no check for another holder, because it deletes only routes that are uid's to replace.
// Finding none is a success too.
std::optional<HelperError> NetService::RemoveExitNodeRoutes(const std::string& interface_name, const Owner& who) {
  std::optional<HelperError> refused;
  std::optional<TunDevice> dev = Own("removeExitNodeRoutes", interface_name, who.uid, &refused);
  if (!dev) return refused;
  bool removed = false;
  // The call stands left of ||, so it runs for every prefix; the other way round, the first
  // success would skip the rest.
  for (const char* text : kExitPrefixes) removed = DeleteOurRoutes(MustParsePrefix(text), who.uid) || removed;
  if (opts_.dns->OverridingLink() == dev->ifindex) opts_.dns->SetExitRoutes(false);
  if (removed) opts_.route_log("removeExitNodeRoutes: removed exit routes from " + interface_name);
  return std::nullopt;
}

// Makes no netlink calls, as the kernel drops addresses and routes along with the link. For a link
// that is not in the registry it stops after clearing any claim.
void NetService::LinkRemoved(int ifindex) {
  std::optional<TunDevice> dev = tuns_.Remove(ifindex);
  claims_.erase(ifindex);
  if (!dev) return;
  opts_.route_log("link " + dev->name + " removed; its addresses and routes went with it");
  if (opts_.dns->OverridingLink() == ifindex) opts_.dns->Restore();
}

// Undoes what the uid's devices hold but leaves the devices registered, so the user can assign an
// address again later.
void NetService::Release(uid_t uid) {
  const std::string why = " (uid " + std::to_string(uid) + "'s last connection closed)";
  for (auto it = claims_.begin(); it != claims_.end();) {
    const std::optional<TunDevice> dev = tuns_.ByIndex(it->first);
    if (!dev || dev->owner.uid != uid) {
      ++it;
      continue;
    }
    // Routes are found by tag and interface in the kernel's table, so one missing from the claim
    // goes as well; addresses are taken from the claim.
    for (int family : {AF_INET, AF_INET6}) {
      halvern::Result<std::vector<halvern::rtnl::Route>> routes = nl_->Routes(family);
      // An unreadable table counts as empty. Either branch gives a temporary vector, which the
      // range-for keeps alive for the whole loop.
      for (const halvern::rtnl::Route& r : routes.ok() ? *routes : std::vector<halvern::rtnl::Route>{}) {
        if (r.oif != dev->ifindex || r.protocol != halvern::rtnl::kRouteProtocol || nl_->DeleteRoute(r)) continue;
        opts_.route_log("release: removed " + r.dst.String() + " via " + dev->name + why);
      }
    }
    for (const Prefix& a : it->second.addresses) {
      if (nl_->DeleteAddress(dev->ifindex, a)) continue;
      opts_.route_log("release: removed " + a.String() + " from " + dev->name + why);
    }
    // erase returns the next iterator, so the loop has no increment of its own and each branch
    // must advance it.
    it = claims_.erase(it);
  }
  // The DNS override is kept apart from the claims and is checked on its own; it is put back only
  // if its link belongs to this uid.
  if (std::optional<int> dns = opts_.dns->OverridingLink()) {
    const std::optional<TunDevice> dev = tuns_.ByIndex(*dns);
    if (dev && dev->owner.uid == uid) opts_.dns->Restore();
  }
}

void NetService::RestoreDns() { opts_.dns->Restore(); }

}  // namespace velmora::helper::net
