#include "helper/net/resolved_dns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "helper/net/fake_resolved_test_util.h"
#include "build_paths.h"

namespace velmora::helper::net {
namespace {

class ResolvedDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = FakeResolved::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(resolved_.Start(FAKE_RESOLVE1), "");
  }
  std::vector<std::string> Lines() const { return resolved_.Lines(); }

  FakeResolved resolved_;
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
  resolved_.StopResolve1();
  EXPECT_FALSE(ResolvedDns::Connect([](const std::string&) {}));
}

}  // namespace
}  // namespace velmora::helper::net
