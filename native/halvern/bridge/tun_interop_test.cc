#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "halvern/bridge/capi/halvern.h"
#include "halvern/bridge/tun.h"
#include "net/qvtun/wrapper_test_util.h"
#include "platform/nstest/nstest.h"
#include "platform/tun/tun.h"
#include "platform/wireguard/tun.h"

namespace halvern::bridge {
namespace {

class BridgeTunInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = nstest::Unavailable({"ip"}); !why.empty()) GTEST_SKIP() << why;
    Result<nstest::Namespace> ns = nstest::Namespace::Create("h65tun" + nstest::UniqueSuffix());
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_.emplace(std::move(*ns));
  }
  std::optional<nstest::Namespace> ns_;
};

// The interface's "ip link" line.
std::string LinkLine(const nstest::Namespace& ns, const std::string& dev) {
  std::string out;
  Error err = ns.Exec({"ip", "-o", "link", "show", "dev", dev}, &out);
  return err ? err.Message() : out;
}

TEST_F(BridgeTunInterop, OpenNativeTUNSetsTheMTU) {
  Error err = nstest::InNamespace(ns_->name(), [&]() -> Error {
    struct Case {
      int32_t mtu;
      std::string want;
    } cases[] = {{1280, " mtu 1280 "}, {0, " mtu 1500 "}};
    for (const Case& c : cases) {
      int32_t fd = -7;
      char* cerr = nullptr;
      if (!HalvernOpenNativeTUN(c.mtu, &fd, &cerr)) {
        std::string m = cerr;
        HalvernFree(cerr);
        return Error::New(m);
      }
      EXPECT_GE(fd, 0);
      // Adopting the descriptor names the device and keeps the MTU.
      Result<std::shared_ptr<wireguard::Tun>> t = AdoptTUN(fd, 0);
      if (!t.ok()) return t.error();
      std::string name = (*t)->Name().value_or("");
      EXPECT_EQ(name.rfind("velmora", 0), 0u) << name;
      EXPECT_NE(LinkLine(*ns_, name).find(c.want), std::string::npos) << LinkLine(*ns_, name);
      EXPECT_EQ((*t)->MTU().value_or(-1), c.mtu > 0 ? c.mtu : 1500);
      (*t)->Close();
    }
    // A descriptor that is not open cannot be adopted.
    Result<std::shared_ptr<wireguard::Tun>> bad = AdoptTUN(987654, 0);
    EXPECT_EQ(bad.error().Message(), "wrap fd 987654");
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
}

// The engine's wrapper reads the device itself: an injection wakes it there.
TEST_F(BridgeTunInterop, InjectionsWakeAReadOfTheDevice) {
  Error err = nstest::InNamespace(ns_->name(), [&]() -> Error {
    Result<int> fd = tun::OpenNativeTUN(1280);
    if (!fd.ok()) return fd.error();
    Result<std::shared_ptr<wireguard::Tun>> t = AdoptTUN(*fd, 0);
    if (!t.ok()) return t.error();
    usermetric::Registry reg;
    std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::New();
    auto w = qvtun::Wrapper::Wrap(logger::Discard, *t, reg, bus);
    w->Start();
    qvtun::testutil::ExpectInjectionsWakeReads(*w);
    w->Close();
    bus->Close();
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
}

}  // namespace
}  // namespace halvern::bridge
