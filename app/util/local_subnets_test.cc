/*
 * Tests each stage of subnet detection alone, then the detector with counting listers, and last
 * the real interface list. The detector test needs WaitFor because answers arrive from a pool
 * thread. Counting the lister calls is what shows that calls are shared and results cached.
 */
#include "app/util/local_subnets.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/util/test_wait.h"

namespace velmora::util {
namespace {

TEST(LocalSubnetsTest, cidrFor24) {
  const struct {
    const char* address;
    std::optional<std::string> cidr;
  } rows[] = {
      {"192.168.1.23", "192.168.1.0/24"}, {"10.1.5.7", "10.1.5.0/24"},   {"172.20.3.4", "172.20.3.0/24"},
      {"172.16.0.1", "172.16.0.0/24"},    {"172.31.9.9", "172.31.9.0/24"}, {"010.001.005.007", "10.1.5.0/24"},
      {"172.15.0.1", std::nullopt},       {"172.32.0.1", std::nullopt},    {"100.64.0.7", std::nullopt},
      {"8.8.8.8", std::nullopt},          {"192.169.1.1", std::nullopt},   {"192.168.1.256", std::nullopt},
      {"192.168.x.1", std::nullopt},      {"192.168.1", std::nullopt},     {"192.168.1.1.1", std::nullopt},
      {"192.168..1", std::nullopt},       {"-10.1.1.1", std::nullopt},     {"+10.1.1.1", std::nullopt},
      {"", std::nullopt},                 {"10.1.1.1 ", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(cidrFor24(row.address), row.cidr) << row.address;
}

// The two answers are independent: velmora0, utun3 and lo are not junk, yet have no known kind,
// which is enough for SubnetsOf to skip them. en10 and en123 mark the length limit of the short
// "en" rule.
TEST(LocalSubnetsTest, ClassifyAndJunk) {
  const struct {
    const char* name;
    SubnetKind kind;
    bool junk;
  } rows[] = {
      {"wlp2s0", SubnetKind::kWifi, false},     {"wlan0", SubnetKind::kWifi, false},
      {"wlx00c0ca", SubnetKind::kWifi, false},  {"enp3s0", SubnetKind::kWired, false},
      {"eth0", SubnetKind::kWired, false},      {"eno1", SubnetKind::kWired, false},
      {"en0", SubnetKind::kWifi, false},        {"en5", SubnetKind::kWired, false},
      {"en10", SubnetKind::kWired, false},      {"en123", SubnetKind::kOther, false},
      {"wi-fi", SubnetKind::kWifi, false},      {"wi-fi 2", SubnetKind::kWifi, false},
      {"ethernet 2", SubnetKind::kWired, false}, {"docker0", SubnetKind::kOther, true},
      {"velmora0", SubnetKind::kOther, false},  {"utun3", SubnetKind::kOther, false},
      {"bridge100", SubnetKind::kOther, true},  {"awdl0", SubnetKind::kOther, true},
      {"llw0", SubnetKind::kOther, true},       {"veth12ab", SubnetKind::kOther, true},
      {"br-1a2b", SubnetKind::kOther, true},    {"virbr0", SubnetKind::kOther, true},
      {"wg0", SubnetKind::kOther, true},        {"lo", SubnetKind::kOther, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(classifyIface(row.name), row.kind) << row.name;
    EXPECT_EQ(isJunkInterface(row.name), row.junk) << row.name;
  }
}

TEST(LocalSubnetsTest, SubnetsOfAListing) {
  // Each row after the second is dropped for a different reason: docker0 by the junk list,
  // velmora0 for its unknown kind, corvane0 and utun by the engine's own names, and eth1 because
  // neither address is private.
  const std::vector<InterfaceAddresses> listing = {
      {"enp3s0", {"192.168.7.10", "10.0.0.5"}},
      {"WLP2S0", {"192.168.1.23", "192.168.7.99"}},  // 192.168.7 already met on enp3s0
      {"docker0", {"172.17.0.1"}},
      {"velmora0", {"10.9.9.9"}},
      {"corvane0", {"192.168.50.1"}},
      {"utun", {"192.168.60.1"}},
      {"eth1", {"8.8.8.8", "100.64.0.7"}},
  };
  const std::vector<LocalSubnet> want = {
      {"192.168.1.0/24", SubnetKind::kWifi},
      {"10.0.0.0/24", SubnetKind::kWired},
      {"192.168.7.0/24", SubnetKind::kWired},
  };
  EXPECT_EQ(SubnetsOf(listing), want);
}

TEST(LocalSubnetsTest, OneDetectionForTwoCallersAndAFailureCachedAsEmpty) {
  // Atomic because the lister increments it on a worker thread.
  std::atomic<int> listings = 0;
  LocalSubnetDetector detector([&listings]() -> halvern::Result<std::vector<InterfaceAddresses>> {
    ++listings;
    return std::vector<InterfaceAddresses>{{"wlp2s0", {"192.168.1.23"}}};
  });
  const auto first = detector.Detect();
  // Asked before anything waits for the first answer, so it either joins the running detection or
  // finds the cache; the count of 1 below holds both ways.
  const auto second = detector.Detect();
  ASSERT_EQ(WaitFor(first)->value().size(), 1u);
  ASSERT_EQ(WaitFor(second)->value().size(), 1u);
  // Asked after completion, so this answer comes from the cache.
  EXPECT_EQ(**WaitFor(detector.Detect()), **WaitFor(first));
  EXPECT_EQ(listings, 1);

  std::atomic<int> failures = 0;
  LocalSubnetDetector failing([&failures]() -> halvern::Result<std::vector<InterfaceAddresses>> {
    ++failures;
    return halvern::Error::New("no interfaces");
  });
  EXPECT_TRUE(WaitFor(failing.Detect())->value().empty());
  // A failure reaches callers as an empty list, not an error, and this second call must not list
  // again, so the count stays at 1.
  EXPECT_TRUE(WaitFor(failing.Detect())->value().empty());
  EXPECT_EQ(failures, 1);
}

// Depends on the host it runs on: with no usable interface the list is empty and the loop checks
// nothing, so it still passes.
TEST(LocalSubnetsTest, ThisMachineListsWithoutLoopback) {
  const auto interfaces = ListInterfaces();
  ASSERT_TRUE(interfaces.ok());
  for (const auto& iface : *interfaces) {
    for (const auto& ip : iface.ipv4) EXPECT_FALSE(ip.starts_with("127.")) << iface.name;
  }
}

}  // namespace
}  // namespace velmora::util
