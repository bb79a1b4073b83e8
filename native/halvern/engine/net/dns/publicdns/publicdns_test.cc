#include "net/dns/publicdns/publicdns.h"

#include <gtest/gtest.h>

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
  EXPECT_FALSE(IPIsDoHOnlyServer(netip::Addr()));
}

}  // namespace
}  // namespace halvern::publicdns
