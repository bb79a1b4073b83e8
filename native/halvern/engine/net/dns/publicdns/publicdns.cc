/*
 * Translates between the IP addresses of public DNS resolvers and their DNS-over-HTTPS URLs, in
 * both directions, and tells which addresses count as DoH only. A fixed table is turned once into
 * two maps, which both translations consult first. What the maps don't hold is worked out by rule:
 * NextDNS IPv6 addresses carry the profile's ID in their last bytes, and Control D URLs share one
 * set of addresses. The tables are built on first use, never freed and only read afterwards, so
 * references to them stay valid.
 */
#include "net/dns/publicdns/publicdns.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "base/sprintf.h"

namespace halvern::publicdns {
namespace {

// The order of ranges matters: entries 0 and 1 must stay the two NextDNS IPv6 ranges, because
// other functions here pick them by index, both to recognise an address and to build one.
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


// The closing slash is part of the match, and whatever follows it is read as the ID.
constexpr std::string_view kNextDNSBase = "https://dns.nextdns.io/";
constexpr std::string_view kControlDBase = "https://dns.controld.com/";

struct Group {
  const char* base;
  std::vector<const char*> addrs;
};

// Providers' published endpoints; IPv4 addresses first, then IPv6.
const std::vector<Group>& table() {
  static const auto* t = new std::vector<Group>{
      {"https://cloudflare-dns.com/dns-query", {"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001"}},
      {"https://security.cloudflare-dns.com/dns-query",
       {"1.1.1.2", "1.0.0.2", "2606:4700:4700::1112", "2606:4700:4700::1002"}},
      {"https://family.cloudflare-dns.com/dns-query",
       {"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113", "2606:4700:4700::1003"}},
      {"https://dns.google/dns-query", {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"}},
      {"https://dns.quad9.net/dns-query", {"9.9.9.9", "149.112.112.112", "2620:fe::fe", "2620:fe::9"}},
      {"https://dns11.quad9.net/dns-query", {"9.9.9.11", "149.112.112.11", "2620:fe::11", "2620:fe::fe:11"}},
      {"https://dns10.quad9.net/dns-query", {"9.9.9.10", "149.112.112.10", "2620:fe::10", "2620:fe::fe:10"}},
      {"https://dns.mullvad.net/dns-query", {"194.242.2.2", "2a07:e340::2"}},
      {"https://adblock.dns.mullvad.net/dns-query", {"194.242.2.3", "2a07:e340::3"}},
      {"https://base.dns.mullvad.net/dns-query", {"194.242.2.4", "2a07:e340::4"}},
      {"https://extended.dns.mullvad.net/dns-query", {"194.242.2.5", "2a07:e340::5"}},
      {"https://family.dns.mullvad.net/dns-query", {"194.242.2.6", "2a07:e340::6"}},
      {"https://all.dns.mullvad.net/dns-query", {"194.242.2.9", "2a07:e340::9"}},
      {"https://wikimedia-dns.org/dns-query", {"185.71.138.138", "2001:67c:930::1"}},
      {"https://freedns.controld.com/p0", {"76.76.2.0", "76.76.10.0", "2606:1a40::", "2606:1a40:1::"}},
      {"https://freedns.controld.com/p1", {"76.76.2.1", "76.76.10.1", "2606:1a40::1", "2606:1a40:1::1"}},
      {"https://freedns.controld.com/p2", {"76.76.2.2", "76.76.10.2", "2606:1a40::2", "2606:1a40:1::2"}},
      {"https://freedns.controld.com/p3", {"76.76.2.3", "76.76.10.3", "2606:1a40::3", "2606:1a40:1::3"}},
      {"https://freedns.controld.com/family", {"76.76.2.4", "76.76.10.4", "2606:1a40::4", "2606:1a40:1::4"}},
      {"https://private.canadianshield.cira.ca/dns-query",
       {"149.112.121.10", "149.112.122.10", "2620:10a:80bb::10", "2620:10a:80bc::10"}},
      {"https://protected.canadianshield.cira.ca/dns-query",
       {"149.112.121.20", "149.112.122.20", "2620:10a:80bb::20", "2620:10a:80bc::20"}},
      {"https://family.canadianshield.cira.ca/dns-query",
       {"149.112.121.30", "149.112.122.30", "2620:10a:80bb::30", "2620:10a:80bc::30"}},
  };
  return *t;
}

// The two directions of the table. The address lists keep the table's order, so IPv4 comes before
// IPv6.
struct Maps {
  std::map<netip::Addr, std::string> dohOfIP;
  std::map<std::string, std::vector<netip::Addr>> dohIPsOfBase;
};

// The static's initializer runs once even when several threads make the first call together.
const Maps& maps() {
  static const Maps* m = [] {
    auto* m = new Maps();
    for (const Group& g : table()) {
      for (const char* a : g.addrs) {
        netip::Addr ip = netip::MustParseAddr(a);
        // emplace keeps the first URL if an address is listed twice, whereas the next line would
        // add the address under both URLs.
        m->dohOfIP.emplace(ip, g.base);
        m->dohIPsOfBase[g.base].push_back(ip);
      }
    }
    return m;
  }();
  return *m;
}

bool inNextDNSv6(const netip::Addr& ip) { return doHOnly().ranges[0].Contains(ip) || doHOnly().ranges[1].Contains(ip); }

// The identifier as bytes: 1 to 12 of them in even-length lower- or
// upper-case hexadecimal; none otherwise.
std::optional<std::vector<uint8_t>> decodeHexID(std::string_view id) {
  // 24 digits make 12 bytes, which is what an IPv6 address has left after its first 4.
  if (id.empty() || id.size() % 2 != 0 || id.size() > 24) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < id.size(); i += 2) {
    int hi = nibble(id[i]), lo = nibble(id[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Overwrites the end of the range's address with tail, aligned right: the bytes ab cd in
// 2a07:a8c0::/33 give 2a07:a8c0::abcd. The tail must not exceed 16 bytes; decodeHexID returns at
// most 12, so the first 4 bytes of the range survive.
netip::Addr withTail(const netip::Prefix& range, const std::vector<uint8_t>& tail) {
  std::array<uint8_t, 16> b = range.addr().As16();
  std::copy(tail.begin(), tail.end(), b.end() - static_cast<ptrdiff_t>(tail.size()));
  return netip::Addr::From16(b);
}

}  // namespace

// The flag in the result is false for a URL from the table and true for one built from the
// address.
std::optional<Endpoint> DoHEndpointFromIP(const netip::Addr& ip) {
  const Maps& m = maps();
  if (auto it = m.dohOfIP.find(ip); it != m.dohOfIP.end()) return Endpoint{it->second, false};
  // NextDNS IPv4 addresses end here too, since no ID can be read from them.
  if (!inNextDNSv6(ip)) return std::nullopt;
  std::array<uint8_t, 16> b = ip.As16();
  // Skips the 4 leading bytes of the range and then the zero bytes before the ID. Only whole bytes
  // are dropped: 2a07:a8c0::abc ends in 0a bc and yields "0abc", an even number of digits as
  // decodeHexID requires. If all 12 bytes are zero, the URL is the bare base.
  size_t i = 4;
  while (i < b.size() && b[i] == 0) i++;
  std::string url(kNextDNSBase);
  for (; i < b.size(); i++) url += Sprintf("%02x", b[i]);
  return Endpoint{url, true};
}

std::vector<netip::Addr> DoHIPsOfBase(const std::string& base) {
  const Maps& m = maps();
  if (auto it = m.dohIPsOfBase.find(base); it != m.dohIPsOfBase.end()) return it->second;
  std::string_view s = base;
  if (s.starts_with(kNextDNSBase)) {
    std::string_view id = s.substr(kNextDNSBase.size());
    // Cuts off a path or query after the ID, so "abcd/phone" gives "abcd"; with neither present,
    // find_first_of returns npos and the whole rest is kept.
    id = id.substr(0, id.find_first_of("/?"));
    std::optional<std::vector<uint8_t>> tail = decodeHexID(id);
    // An ID that is not valid hexadecimal gets the same empty answer as an unknown base.
    if (!tail) return {};
    // The IPv4 pair is the same for every ID; only the IPv6 pair carries it.
    return {netip::MustParseAddr("45.90.28.0"), netip::MustParseAddr("45.90.30.0"),
            withTail(doHOnly().ranges[0], *tail), withTail(doHOnly().ranges[1], *tail)};
  }
  if (s.starts_with(kControlDBase)) {
    // Whatever follows the base is ignored. The IPv6 pair lies inside the Control D ranges of
    // doHOnly(), which is why only the IPv4 pair is listed there singly.
    return {netip::MustParseAddr("76.76.2.22"), netip::MustParseAddr("76.76.10.22"),
            netip::MustParseAddr("2606:1a40::22"), netip::MustParseAddr("2606:1a40:1::22")};
  }
  return {};
}

bool IPIsDoHOnlyServer(const netip::Addr& ip) {
  const DoHOnly& t = doHOnly();
  return std::any_of(t.ranges.begin(), t.ranges.end(), [&](const netip::Prefix& p) { return p.Contains(ip); }) ||
         std::find(t.addrs.begin(), t.addrs.end(), ip) != t.addrs.end();
}

}  // namespace halvern::publicdns
