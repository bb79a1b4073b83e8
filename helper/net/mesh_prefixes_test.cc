/*
 * Checks the mesh range filters and the netmask text against tables of accepted and refused input,
 * the edges of each range among them.
 */
#include "helper/net/mesh_prefixes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/ascii.h"

namespace velmora::helper::net {
namespace {

TEST(MeshPrefixes, OnlyMeshRangesAreRoutable) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {" 100.64.0.0/10 ", "100.64.0.0/10"},
      {"\t100.100.100.100/32", "100.100.100.100/32"},
      {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e0::/48"},
      {"fd7a:115c:a1e0:ab12::/64", "fd7a:115c:a1e0:ab12::/64"},
      {"100.64.1.2/24", "100.64.1.0/24"},  // masked
      {"100.64.0.0/9", std::nullopt},      // wider than the range
      {"0.0.0.0/0", std::nullopt},
      {"::/0", std::nullopt},
      {"10.0.0.0/8", std::nullopt},
      {"-1.2.3.4/32", std::nullopt},
      {"100.64.0.1", std::nullopt},        // no "/"
      {"100.64.0.1/", std::nullopt},
      {"100.64.0.1/-1", std::nullopt},
      {"100.64.0.1/33", std::nullopt},
      {"100.064.0.1/32", std::nullopt},    // inet_pton's strict form
      {"fe80::1%eth0/128", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<halvern::netip::Prefix> p = MeshPrefix(halvern::ascii::Trim(c.text, " \t"));
    EXPECT_EQ(p ? std::optional<std::string>(p->String()) : std::nullopt, c.want);
  }
}

TEST(MeshPrefixes, AddressesNeedAMeshAddressAndALengthOfTheirFamily) {
  struct Case {
    std::string address;
    int64_t len;
    bool ok;
  } cases[] = {
      {"100.64.0.5", 32, true},  {"fd7a:115c:a1e0::5", 128, true}, {"100.64.0.5", 33, false},
      {"100.64.0.5", -1, false}, {"fd7a:115c:a1e0::5", 129, false}, {"192.168.1.5", 32, false},
      {"100.64.0.5/32", 32, false}, {" 100.64.0.5", 32, false},     {"::ffff:100.64.0.5", 128, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + "/" + std::to_string(c.len));
    EXPECT_EQ(MeshAddress(c.address, c.len).has_value(), c.ok);
  }
}

// -1 and 33 must give the same masks as 0 and 32, the ends of the clamp.
TEST(MeshPrefixes, Netmasks) {
  const std::pair<int64_t, std::string> cases[] = {{-1, "0.0.0.0"},        {0, "0.0.0.0"},
                                                   {1, "128.0.0.0"},       {10, "255.192.0.0"},
                                                   {24, "255.255.255.0"},  {31, "255.255.255.254"},
                                                   {32, "255.255.255.255"}, {33, "255.255.255.255"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(PrefixLenToNetmask(n), want) << n;
}

}  // namespace
}  // namespace velmora::helper::net
