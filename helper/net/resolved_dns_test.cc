#include "helper/net/resolved_dns.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/testing/temp_dir.h"
#include "platform/nstest/nstest.h"
#include "build_paths.h"

namespace velmora::helper::net {
namespace {

namespace fs = std::filesystem;

// A private dbus-daemon as the system bus, with the fake resolve1 on it.
class ResolvedDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = halvern::nstest::Unavailable({"dbus-daemon"}); !why.empty()) GTEST_SKIP() << why;
    const std::string address = "unix:path=" + (dir_ / "bus").string();
    halvern::Result<halvern::nstest::Process> bus = halvern::nstest::Process::Start(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
    ASSERT_TRUE(bus.ok()) << bus.error().Message();
    bus_ = std::move(*bus);
    for (int i = 0; i < 1000 && !fs::exists(dir_ / "bus"); i++) Nap();
    halvern::Result<halvern::nstest::Process> fake =
        halvern::nstest::Process::Start({"/usr/bin/python3", FAKE_RESOLVE1, address, Record().string()});
    ASSERT_TRUE(fake.ok()) << fake.error().Message();
    fake_ = std::move(*fake);
    for (int i = 0; i < 1000 && Lines().empty(); i++) Nap();
    ASSERT_EQ(Lines(), std::vector<std::string>{"ready"}) << "python3-dbus missing?";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  static void Nap() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
  fs::path Record() const { return dir_ / "calls"; }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::string text = hosttest::ReadFile(Record());
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(text.substr(at, nl - at));
    }
    return out;
  }

  hosttest::TempDir dir_{"resolve1"};
  halvern::nstest::Process bus_, fake_;
};

TEST_F(ResolvedDnsTest, TheLinkGetsTheMeshResolversAndEveryNameOnlyWithAnExitNode) {
  std::vector<std::string> log;
  std::unique_ptr<ResolvedDns> dns = ResolvedDns::Connect([&](const std::string& l) { log.push_back(l); });
  ASSERT_TRUE(dns);
  dns->Override("velmora0", 7);
  dns->Override("velmora1", 8);  // in force already
  EXPECT_EQ(dns->OverridingLink(), 7);
  dns->SetExitRoutes(true);
  dns->SetExitRoutes(false);
  dns->Restore();
  EXPECT_FALSE(dns->OverridingLink());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "ready",
                         "SetLinkDNS 7 2:64646464 10:fd7a115ca1e000000000000000000053",
                         "SetLinkDomains 7 []",
                         "SetLinkDomains 7 [.:1]",
                         "SetLinkDefaultRoute 7 1",
                         "SetLinkDomains 7 []",
                         "SetLinkDefaultRoute 7 0",
                         "RevertLink 7",
                     }));
}

TEST_F(ResolvedDnsTest, NoResolve1NoBackend) {
  fake_.Stop();
  EXPECT_FALSE(ResolvedDns::Connect([](const std::string&) {}));
}

}  // namespace
}  // namespace velmora::helper::net
