/*
 * Joins the kernel's link and address dumps into one list of interfaces, then answers questions
 * about such a list. Functions that take an InterfaceList work only on what they are given; the
 * overloads without one fetch a new list first and return its error before calling anything back.
 * The name and tunnel-kind checks decide which interfaces count, and the address checks decide
 * which addresses are usable. LocalAddressesOf makes its own selection with a different set of
 * rules, so a change to the name filter does not reach it.
 */
#include "net/netmon/interfaces.h"

#include <net/if.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "hostinfo/hostinfo.h"
#include "net/netmon/netlink.h"
#include "net/qvaddr/qvaddr.h"

namespace halvern::netmon {
namespace {

const netip::Prefix& GlobalUnicastV6() {
  static const netip::Prefix p = netip::MustParsePrefix("2000::/3");
  return p;
}

const netip::Prefix& PrivateV6() {
  static const netip::Prefix p = netip::MustParsePrefix("fc00::/7");
  return p;
}

// Ignores the prefix length, so the same address with two lengths compares equal and the stable
// sort keeps those two in their source order.
bool AddrLess(const netip::Prefix& a, const netip::Prefix& b) { return a.addr() < b.addr(); }

std::vector<netip::Prefix> SortedAddrs(const Interface& iface) {
  auto v = iface.Addrs();
  std::stable_sort(v.begin(), v.end(), AddrLess);
  return v;
}

}  // namespace

std::string FlagsString(uint32_t flags) {
  static const std::pair<uint32_t, const char*> kNames[] = {
      {IFF_UP, "up"},           {IFF_BROADCAST, "broadcast"}, {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"}, {IFF_MULTICAST, "multicast"}, {IFF_RUNNING, "running"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  // Bits outside the table leave no trace: a value with only such bits set also gives "0", while
  // IFF_UP with IFF_RUNNING gives "up|running".
  return out.empty() ? "0" : out;
}

std::string HardwareAddrString(const std::vector<uint8_t>& hw) {
  std::string out;
  for (uint8_t b : hw) {
    if (!out.empty()) out += ':';
    out += Sprintf("%02x", b);
  }
  return out;
}

// Linux keeps routes on an administratively up link that has lost its carrier
// (a "linkdown" route), so up means both.
bool Interface::IsUp() const {
  return Interface && (Interface->flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
}
bool Interface::IsLoopback() const { return Interface && (Interface->flags & IFF_LOOPBACK) != 0; }

std::vector<netip::Prefix> Interface::Addrs() const {
  if (AltAddrs) return *AltAddrs;
  if (Interface) return Interface->addrs;
  return {};
}

// Leaves out the OS record's addresses and link kind, so two interfaces that differ only there are
// equal; a caller that cares about them must compare them itself.
bool Interface::Equal(const netmon::Interface& o) const {
  if ((Interface == nullptr) != (o.Interface == nullptr) || Desc != o.Desc) return false;
  if (AltAddrs.has_value() != o.AltAddrs.has_value()) return false;
  if (AltAddrs && *AltAddrs != *o.AltAddrs) return false;
  // The first check already made sure that both records are present or both absent, so neither
  // pointer below is null.
  if (!Interface) return true;
  const OSInterface& a = *Interface;
  const OSInterface& b = *o.Interface;
  return a.index == b.index && a.mtu == b.mtu && a.name == b.name && a.flags == b.flags && a.hwaddr == b.hwaddr;
}

Result<InterfaceList> GetInterfaceList() {
  HV_ASSIGN_OR_RETURN(auto nl, NetlinkRequester::Open());
  HV_ASSIGN_OR_RETURN(std::vector<LinkMessage> links, nl->DumpLinks());
  HV_ASSIGN_OR_RETURN(std::vector<AddrMessage> addrs, nl->DumpAddrs());
  // The address dump names its link only by index, so addresses are grouped first and handed to
  // the links afterwards. The dumps are taken one after the other: an address whose link is not in
  // the link dump is dropped, and a link without addresses gets an empty list.
  std::map<int, std::vector<netip::Prefix>> by_index;
  for (const AddrMessage& a : addrs) by_index[a.index].push_back(a.prefix);
  InterfaceList out;
  out.reserve(links.size());
  for (LinkMessage& l : links) {
    auto os = std::make_shared<OSInterface>();
    os->index = l.index;
    os->mtu = static_cast<int>(l.mtu);
    os->name = std::move(l.name);
    os->hwaddr = std::move(l.hwaddr);
    os->flags = l.flags;
    os->kind = std::move(l.kind);
    os->addrs = std::move(by_index[l.index]);
    Interface iface;
    iface.Interface = std::move(os);
    out.push_back(std::move(iface));
  }
  return out;
}

void ForeachInterface(const InterfaceList& ifs, const InterfaceFunc& f) {
  // The sorted list is a copy; iface.Addrs() inside f still gives the source order.
  for (const Interface& iface : ifs) f(iface, SortedAddrs(iface));
}

Error ForeachInterface(const InterfaceFunc& f) {
  HV_ASSIGN_OR_RETURN(InterfaceList ifs, GetInterfaceList());
  ForeachInterface(ifs, f);
  return Error();
}

void ForeachInterfaceAddress(const InterfaceList& ifs, const InterfaceAddrFunc& f) {
  for (const Interface& iface : ifs) {
    for (const netip::Prefix& p : iface.Addrs()) f(iface, p);
  }
}

Error ForeachInterfaceAddress(const InterfaceAddrFunc& f) {
  HV_ASSIGN_OR_RETURN(InterfaceList ifs, GetInterfaceList());
  ForeachInterfaceAddress(ifs, f);
  return Error();
}

bool IsTunnelKind(const std::string& kind) { return kind == "tun" || kind == "wireguard"; }

bool IsInterestingName(const std::string& name, const std::string& kind) {
  if (IsTunnelKind(kind)) return false;
  // Only trailing digits go, and the rest must match a whole entry: "lo0" becomes "lo" and is
  // refused, while "lot1" becomes "lot" and passes.
  std::string_view base = name;
  while (!base.empty() && base.back() >= '0' && base.back() <= '9') base.remove_suffix(1);
  for (std::string_view bad : {"lo", "XHC", "gif", "llw", "anpi", "awdl", "ipsec"}) {
    if (base == bad) return false;
  }
  return true;
}

bool IsInterestingInterface(const Interface& iface, const std::vector<netip::Prefix>&) {
  // An interface without an OS record has an empty name and kind, which match nothing in the
  // filter, so it counts as interesting.
  return IsInterestingName(iface.Name(), iface.Interface ? iface.Interface->kind : std::string());
}

bool IsCorvaneInterface(const Interface& iface, const std::vector<netip::Prefix>& prefixes) {
  const std::string name = iface.Name();
  // A matching name settles it without a look at kind or addresses. Under another name the link
  // must be a tunnel and hold a Corvane address, so a foreign tunnel without one is not taken for
  // the mesh's.
  if (name == "Corvane" || name.starts_with("corvane")) return true;
  if (!iface.Interface || !IsTunnelKind(iface.Interface->kind)) return false;
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [](const netip::Prefix& p) { return qvaddr::IsCorvaneIP(p.addr()); });
}

bool IsUsableV4(const netip::Addr& ip) {
  if (!ip.Is4() || ip.IsLoopback()) return false;
  if (!ip.IsLinkLocalUnicast()) return true;
  // AWS Lambda and Azure App Service give their sandboxes only link-local
  // IPv4 addresses, which still reach the internet.
  const hostinfo::EnvType env = hostinfo::GetEnvType();
  return env == "lm" || env == "az";
}

bool IsUsableV6(const netip::Addr& ip) {
  if (!ip.Is6() || ip.Is4In6()) return false;
  if (GlobalUnicastV6().Contains(ip)) return true;
  // A private IPv6 address counts unless it is in the mesh's own range. Link-local addresses such
  // as fe80::1 lie in neither 2000::/3 nor fc00::/7 and so do not count.
  return PrivateV6().Contains(ip) && !qvaddr::CorvaneULARange().Contains(ip);
}

LocalAddrs LocalAddressesOf(const InterfaceList& ifs, bool force_all_ipv6) {
  std::vector<netip::Addr> v4, v6, link_local4, ula6, loopback;
  for (const Interface& iface : ifs) {
    const std::string name = iface.Name();
    if (!iface.IsUp() || name.starts_with("zt") || name == "wt0") continue;
    std::map<netip::Prefix, int> per_net;  // addresses seen per IPv6 network
    for (const netip::Prefix& p : iface.Addrs()) {
      // An IPv4 address in mapped IPv6 form is unwrapped first, so that it lands in the IPv4 lists
      // below.
      const netip::Addr ip = p.addr().Unmap();
      if (qvaddr::IsCorvaneIP(ip)) continue;
      if (ip.IsLoopback() || iface.IsLoopback()) {
        loopback.push_back(ip);
      } else if (ip.IsLinkLocalUnicast()) {
        // An IPv6 link-local address ends here and is put in no list, not even as a fallback.
        if (ip.Is4()) link_local4.push_back(ip);
      } else if (ip.Is6() && PrivateV6().Contains(ip)) {
        ula6.push_back(ip);
      } else if (ip.Is4()) {
        v4.push_back(ip);
      } else {
        int& seen = per_net[netip::Prefix(ip, p.bits()).Masked()];
        // Without force_all_ipv6, each interface gives at most two addresses per IPv6 network.
        // With three addresses in one /64, `seen` is 0, 1 and 2 in turn, and the third is left
        // out.
        if (force_all_ipv6 || seen < 2) v6.push_back(ip);
        ++seen;
      }
    }
  }
  // Link-local IPv4 and private IPv6 addresses are a last resort: a single ordinary address of
  // either family keeps both groups out of the result.
  if (v4.empty() && v6.empty()) {
    v4 = std::move(link_local4);
    v6 = std::move(ula6);
  }
  LocalAddrs out;
  out.regular = std::move(v4);
  out.regular.insert(out.regular.end(), v6.begin(), v6.end());
  std::sort(out.regular.begin(), out.regular.end());
  out.loopback = std::move(loopback);
  std::sort(out.loopback.begin(), out.loopback.end());
  return out;
}

Result<LocalAddrs> LocalAddresses() {
  static const auto force_all = envknob::RegisterBool("QV_DEBUG_FORCE_ALL_IPV6_ENDPOINTS");
  HV_ASSIGN_OR_RETURN(InterfaceList ifs, GetInterfaceList());
  return LocalAddressesOf(ifs, force_all());
}

bool HasCGNATInterface(const InterfaceList& ifs) {
  bool found = false;
  ForeachInterface(ifs, [&](const Interface& iface, const std::vector<netip::Prefix>& prefixes) {
    // The walk cannot be stopped early, so once a match is found the remaining calls return at
    // once.
    if (found || !iface.IsUp() || IsCorvaneInterface(iface, prefixes)) return;
    for (const netip::Prefix& p : prefixes) {
      if (p.Overlaps(qvaddr::CGNATRange())) found = true;
    }
  });
  return found;
}

Result<std::string> CorvaneInterfaceName() { return Error::New("Corvane interface name not set"); }
Result<int> CorvaneInterfaceIndex() { return Error::New("Corvane interface index not set"); }

}  // namespace halvern::netmon
