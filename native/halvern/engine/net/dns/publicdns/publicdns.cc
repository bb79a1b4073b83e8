#include "net/dns/publicdns/publicdns.h"

#include <algorithm>
#include <array>

namespace halvern::publicdns {
namespace {

struct DoHOnly {
  std::array<netip::Prefix, 6> ranges;
  std::array<netip::Addr, 4> addrs;
};

const DoHOnly& doHOnly() {
  static const DoHOnly* t = new DoHOnly{
      .ranges = {netip::MustParsePrefix("2a07:a8c0::/33"),  // NextDNS IPv6 A
                 netip::MustParsePrefix("2a07:a8c1::/33"),  // NextDNS IPv6 B
                 netip::MustParsePrefix("45.90.28.0/24"),   // NextDNS IPv4 A
                 netip::MustParsePrefix("45.90.30.0/24"),   // NextDNS IPv4 B
                 netip::MustParsePrefix("2606:1a40::/48"),  // Control D IPv6 A
                 netip::MustParsePrefix("2606:1a40:1::/48")},
      .addrs = {netip::MustParseAddr("185.71.138.138"),  // Wikimedia
                netip::MustParseAddr("2001:67c:930::1"),
                netip::MustParseAddr("76.76.2.22"),  // Control D custom
                netip::MustParseAddr("76.76.10.22")},
  };
  return *t;
}

}  // namespace

bool IPIsDoHOnlyServer(const netip::Addr& ip) {
  const DoHOnly& t = doHOnly();
  return std::any_of(t.ranges.begin(), t.ranges.end(), [&](const netip::Prefix& p) { return p.Contains(ip); }) ||
         std::find(t.addrs.begin(), t.addrs.end(), ip) != t.addrs.end();
}

}  // namespace halvern::publicdns
