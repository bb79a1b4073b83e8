/*
 * Three table tests pin the lookups between resolver addresses, DNS-over-HTTPS URLs and the
 * DoH-only ranges to literal answers. Addresses go in through MustParseAddr and come back out as
 * text, so a failure prints readable values beside the input that caused it. The tables hold the
 * neighbours just outside a range as well as addresses inside it, so a changed prefix length shows
 * up as a failed row.
 */
#include "net/dns/publicdns/publicdns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvern::publicdns {
namespace {

TEST(PublicDNSTest, IPIsDoHOnlyServer) {
  const std::pair<const char*, bool> cases[] = {
      {"45.90.28.7", true},     {"45.90.28.0", true},      {"45.90.30.255", true},    {"45.90.29.1", false},
      {"2a07:a8c0::ab:c123", true}, {"2a07:a8c1:7fff::1", true}, {"2a07:a8c1:8000::1", false},
      {"185.71.138.138", true}, {"2001:67c:930::1", true}, {"2606:1a40::1", true},    {"2606:1a40:1::ffff", true},
      {"2606:1a40:2::1", false}, {"76.76.2.22", true},     {"76.76.10.22", true},     {"76.76.2.1", false},
      {"76.76.2.0", false},     {"76.76.10.4", false},     {"192.0.2.1", false},      {"::ffff:45.90.28.7", false},
  };
  for (auto [ip, want] : cases) EXPECT_EQ(IPIsDoHOnlyServer(netip::MustParseAddr(ip)), want) << ip;
  // A zero Addr belongs to no range and must give a plain false.
  EXPECT_FALSE(IPIsDoHOnlyServer(netip::Addr()));
}

std::vector<std::string> texts(const std::vector<netip::Addr>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

TEST(PublicDNSTest, DoHEndpointFromIP) {
  struct Case {
    const char* ip;
    std::optional<Endpoint> want;
  };
  const Case cases[] = {
      {"1.1.1.1", Endpoint{"https://cloudflare-dns.com/dns-query", false}},
      {"2620:fe::fe:11", Endpoint{"https://dns11.quad9.net/dns-query", false}},
      {"185.71.138.138", Endpoint{"https://wikimedia-dns.org/dns-query", false}},
      {"76.76.2.1", Endpoint{"https://freedns.controld.com/p1", false}},
      {"2606:1a40::1", Endpoint{"https://freedns.controld.com/p1", false}},
      {"2a07:a8c0::ab:c123", Endpoint{"https://dns.nextdns.io/abc123", true}},
      {"2a07:a8c1::ab:c123", Endpoint{"https://dns.nextdns.io/abc123", true}},
      {"45.90.28.7", std::nullopt},
      {"192.0.2.1", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Endpoint> got = DoHEndpointFromIP(netip::MustParseAddr(c.ip));
    // Stops the test on a mismatch, so that both optionals hold a value when they are compared
    // below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.ip;
    if (got) {
      EXPECT_EQ(got->base, c.want->base) << c.ip;
      EXPECT_EQ(got->dohOnly, c.want->dohOnly) << c.ip;
    }
  }
}

TEST(PublicDNSTest, DoHIPsOfBase) {
  using V = std::vector<std::string>;
  // Text after the identifier, such as "/dev?x=1", does not change the addresses. An odd number of
  // digits, more than twelve bytes, no digits or a non-hex letter give an empty list.
  const std::pair<const char*, V> cases[] = {
      {"https://cloudflare-dns.com/dns-query", {"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001"}},
      {"https://dns.nextdns.io/abc123", {"45.90.28.0", "45.90.30.0", "2a07:a8c0::ab:c123", "2a07:a8c1::ab:c123"}},
      {"https://dns.nextdns.io/abc123/dev?x=1", {"45.90.28.0", "45.90.30.0", "2a07:a8c0::ab:c123", "2a07:a8c1::ab:c123"}},
      {"https://dns.nextdns.io/0123456789abcdef012345678", {}},   // 25 digits
      {"https://dns.nextdns.io/0123456789abcdef0123456789", {}},  // 13 bytes
      {"https://dns.nextdns.io/", {}},
      {"https://dns.nextdns.io/xyz1", {}},
      {"https://dns.controld.com/abc/def", {"76.76.2.22", "76.76.10.22", "2606:1a40::22", "2606:1a40:1::22"}},
      {"https://example.com/dns-query", {}},
  };
  for (const auto& [base, want] : cases) {
    // Vectors compare in order, so this also fixes the IPv4 addresses before the IPv6 ones.
    EXPECT_EQ(texts(DoHIPsOfBase(base)), want) << base;
  }
  // Twelve identifier bytes fill the whole address after the range's first four.
  EXPECT_EQ(texts(DoHIPsOfBase("https://dns.nextdns.io/0123456789abcdef01234567"))[2], "2a07:a8c0:123:4567:89ab:cdef:123:4567");
}

}  // namespace
}  // namespace halvern::publicdns
