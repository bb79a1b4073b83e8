/*
 * Holds the fixed address ranges and answers questions about addresses and prefix lists against
 * them. Each range is a function-local static built on first use, so it is ready even when another
 * static initialiser asks for it. The membership tests, the exit route helpers and the 4via6 and
 * 6to4 conversions all go through these accessors, so changing a range's text changes them
 * together. The conversions also rely on fixed byte positions, which must keep matching the prefix
 * lengths.
 */
#include "net/qvaddr/qvaddr.h"

#include <algorithm>

namespace halvern::qvaddr {

const Prefix& CGNATRange() {
  static const Prefix p = netip::MustParsePrefix("100.64.0.0/10");
  return p;
}

const Prefix& ChromeOSVMRange() {
  static const Prefix p = netip::MustParsePrefix("100.115.92.0/23");
  return p;
}

const Addr& CorvaneServiceIP() {
  static const Addr a = Addr::From4({100, 100, 100, 100});
  return a;
}

const Addr& CorvaneServiceIPv6() {
  static const Addr a = netip::MustParseAddr("fd7a:115c:a1e0::53");
  return a;
}

const Prefix& CorvaneULARange() {
  static const Prefix p = netip::MustParsePrefix("fd7a:115c:a1e0::/48");
  return p;
}

const Prefix& CorvaneViaRange() {
  static const Prefix p = netip::MustParsePrefix("fd7a:115c:a1e0:b1a::/64");
  return p;
}

const Prefix& Corvane4To6Range() {
  static const Prefix p = netip::MustParsePrefix("fd7a:115c:a1e0:ab12:4843:cd96:6200::/104");
  return p;
}

const Prefix& DefaultRouteV4() {
  static const Prefix p = netip::MustParsePrefix("0.0.0.0/0");
  return p;
}

const Prefix& DefaultRouteV6() {
  static const Prefix p = netip::MustParsePrefix("::/0");
  return p;
}

std::vector<Prefix> DefaultRoutes() { return {DefaultRouteV4(), DefaultRouteV6()}; }

bool IsCorvaneIP(const Addr& ip) {
  const Addr a = ip.Unmap();
  if (a.Is4()) return IsCorvaneIPv4(a);
  return CorvaneULARange().Contains(a);
}

bool IsCorvaneIPv4(const Addr& ip) { return CGNATRange().Contains(ip) && !ChromeOSVMRange().Contains(ip); }

bool PrefixIs4(const Prefix& p) { return p.addr().Is4(); }

bool PrefixIs6(const Prefix& p) { return p.addr().Is6(); }

bool PrefixesContainsIP(std::span<const Prefix> prefixes, const Addr& ip) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const Prefix& p) { return p.Contains(ip); });
}

std::pair<Addr, Addr> FirstCorvaneAddrs(std::span<const Prefix> prefixes) {
  Addr v4, v6;
  for (const Prefix& p : prefixes) {
    const Addr& a = p.addr();
    // The validity test keeps the first match, so later mesh addresses of the same family are
    // passed over.
    if (!v4.IsValid() && a.Is4() && IsCorvaneIP(a)) v4 = a;
    if (!v6.IsValid() && a.Is6() && IsCorvaneIP(a)) v6 = a;
    if (v4.IsValid() && v6.IsValid()) break;
  }
  return {v4, v6};
}

bool IsExitRoute(const Prefix& p) { return p == DefaultRouteV4() || p == DefaultRouteV6(); }

bool ContainsExitRoutes(std::span<const Prefix> prefixes) {
  bool v4 = false, v6 = false;
  for (const Prefix& p : prefixes) {
    v4 = v4 || p == DefaultRouteV4();
    v6 = v6 || p == DefaultRouteV6();
  }
  return v4 && v6;
}

bool ContainsExitRoute(std::span<const Prefix> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [](const Prefix& p) { return p.bits() == 0; });
}

std::vector<Prefix> WithoutExitRoute(std::vector<Prefix> prefixes) {
  if (!ContainsExitRoute(prefixes)) return prefixes;
  std::vector<Prefix> out;
  for (Prefix& p : prefixes) {
    // Once the list is rebuilt, an invalid prefix is dropped too; without an exit route it would
    // have stayed.
    if (p.bits() > 0) out.push_back(std::move(p));
  }
  return out;
}

void SortPrefixes(std::vector<Prefix>& prefixes) {
  std::sort(prefixes.begin(), prefixes.end(), [](const Prefix& a, const Prefix& b) { return a.Compare(b) < 0; });
}

std::vector<Prefix> FilterPrefixesCopy(std::span<const Prefix> prefixes,
                                       const std::function<bool(const Prefix&)>& keep) {
  std::vector<Prefix> out;
  for (const Prefix& p : prefixes) {
    if (keep(p)) out.push_back(p);
  }
  return out;
}

bool IsViaPrefix(const Prefix& p) { return CorvaneViaRange().Contains(p.addr()); }

Result<Prefix> MapVia(uint32_t site_id, const Prefix& v4) {
  if (!v4.addr().Is4()) return Error::New("want IPv4 CIDR with a site ID");
  // The first 8 bytes are the /64 range, the next 4 the site ID in big-endian order, and the last
  // 4 the IPv4 address.
  std::array<uint8_t, 16> b = CorvaneViaRange().addr().As16();
  b[8] = uint8_t(site_id >> 24);
  b[9] = uint8_t(site_id >> 16);
  b[10] = uint8_t(site_id >> 8);
  b[11] = uint8_t(site_id);
  const std::array<uint8_t, 4> a4 = v4.addr().As4();
  std::copy(a4.begin(), a4.end(), b.begin() + 12);
  // The IPv4 part starts after 96 bits, so a /24 becomes a /120 and a /0 becomes a /96.
  return Prefix(Addr::From16(b), v4.bits() + 96);
}

Addr UnmapVia(const Addr& ip) {
  if (!CorvaneViaRange().Contains(ip)) return ip;
  const std::array<uint8_t, 16> b = ip.As16();
  return Addr::From4({b[12], b[13], b[14], b[15]});
}

std::pair<Addr, bool> Corvane6to4(const Addr& ip) {
  if (!ip.Is6() || !Corvane4To6Range().Contains(ip)) return {Addr(), false};
  const std::array<uint8_t, 16> b = ip.As16();
  // The /104 range leaves 24 free bits, which hold the last three octets; the first is always 100.
  // An address ending in 6201:203 has 01 02 03 in bytes 13 to 15 and gives 100.1.2.3.
  return {Addr::From4({100, b[13], b[14], b[15]}), true};
}

}  // namespace halvern::qvaddr
