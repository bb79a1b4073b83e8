/*
 * Runs the TUN code against the real kernel inside a fresh network namespace for each test, and
 * checks the result with the ip tool. Tests are skipped where the namespace support or ip is
 * unavailable.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/nstest/nstest.h"
#include "platform/tun/tun.h"

namespace halvern::tun {
namespace {

class TunInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = nstest::Unavailable({"ip"}); !why.empty()) GTEST_SKIP() << why;
    Result<nstest::Namespace> ns = nstest::Namespace::Create("ptun" + nstest::UniqueSuffix());
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_.emplace(std::move(*ns));
  }
  // Returns the error's message when ip fails, so a test can look for "does not exist" in the same
  // string.
  std::string LinkLine(const std::string& dev) {
    std::string out;
    Error err = ns_->Exec({"ip", "-o", "link", "show", "dev", dev}, &out);
    return err ? err.Message() : out;
  }
  // Empty until SetUp has passed its checks, as a skipped test creates no namespace.
  std::optional<nstest::Namespace> ns_;
};

// Each call makes its own device, up, with the MTU asked for; closing the
// descriptor removes it.
TEST_F(TunInterop, EachCallMakesADeviceThatIsUpAndGoesWithItsDescriptor) {
  Error err = nstest::InNamespace(ns_->name(), [&]() -> Error {
    Result<int> a = OpenNativeTUN(1280);
    if (!a.ok()) return a.error();
    // Zero skips setting the MTU, so this device shows the kernel's default of 1500.
    Result<int> b = OpenNativeTUN(0);
    if (!b.ok()) return b.error();
    const std::string na = InterfaceName(*a).value_or("?"), nb = InterfaceName(*b).value_or("?");
    EXPECT_EQ(na.rfind("velmora", 0), 0u) << na;
    EXPECT_NE(na, nb);
    EXPECT_NE(LinkLine(na).find(" mtu 1280 "), std::string::npos) << LinkLine(na);
    EXPECT_NE(LinkLine(nb).find(" mtu 1500 "), std::string::npos) << LinkLine(nb);
    EXPECT_NE(LinkLine(na).find("<POINTOPOINT,MULTICAST,NOARP,UP"), std::string::npos) << LinkLine(na);
    ::close(*a);
    EXPECT_NE(LinkLine(na).find("does not exist"), std::string::npos) << LinkLine(na);
    ::close(*b);
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(TunInterop, AnMTUTheKernelRefusesClosesTheDevice) {
  Error err = nstest::InNamespace(ns_->name(), [&]() -> Error {
    // 262144 is above the 65535 a TUN device accepts, so the failure comes after the interface
    // already exists.
    Result<int> fd = OpenNativeTUN(65536 * 4);
    EXPECT_FALSE(fd.ok());
    if (fd.ok()) ::close(*fd);
    else EXPECT_EQ(fd.error().Message().rfind("set MTU: SIOCSIFMTU on velmora", 0), 0u) << fd.error().Message();
    std::string out;
    // An empty listing shows that the failed call left no device behind.
    EXPECT_FALSE(ns_->Exec({"ip", "-o", "link", "show", "type", "tun"}, &out));
    EXPECT_EQ(out, "");
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
}

}  // namespace
}  // namespace halvern::tun
