// The flow-log controller as the engine drives it, with a fake source.
#include "feature/netlog/netlog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "wgengine/engine.h"

namespace halvern::netlogfeature {
namespace {

class fakeLogSource final : public wgengine::NetLogSource {
 public:
  std::pair<std::string, std::string> NetLogIDs() override {
    std::lock_guard l(mu);
    return ids;
  }
  bool NetLogExitFlows() override {
    std::lock_guard l(mu);
    return exitFlows;
  }
  std::optional<corvcfg::NodeView> NodeByAddr(const netip::Addr&) override { return std::nullopt; }
  corvcfg::NodeView SelfNode() override { return {}; }

  std::mutex mu;
  std::pair<std::string, std::string> ids;
  bool exitFlows = false;
};

std::string newID() { return logid::NewPrivateID()->String(); }

router::Config routerCfg() {
  router::Config c;
  c.LocalAddrs = std::vector<netip::Prefix>{netip::MustParsePrefix("100.64.0.1/32")};
  return c;
}

class NetLogFeatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_->ids = {newID(), newID()};
    deps_.Logf = logger::FromLines([this](std::string_view l) {
      std::lock_guard g(mu_);
      logs_.emplace_back(l);
    });
    deps_.LogSource = [s = src_] { return std::static_pointer_cast<wgengine::NetLogSource>(s); };
    nl_ = std::make_unique<netLogger>(deps_);
  }
  void TearDown() override {
    nl_->Shutdown();
    unsetenv("QV_NO_LOGS_NO_SUPPORT");
  }
  int count(const std::string& prefix) {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& l : logs_) n += l.starts_with(prefix);
    return n;
  }

  std::shared_ptr<fakeLogSource> src_ = std::make_shared<fakeLogSource>();
  wgengine::NetLoggerDeps deps_;
  std::unique_ptr<netLogger> nl_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(NetLogFeatureTest, RunsWithIDsAndRestartsOnIDOrExitFlagChange) {
  EXPECT_TRUE(nl_->Reconfig(routerCfg(), true));  // IDs are new
  nl_->ReconfigDone();
  EXPECT_TRUE(nl_->running());
  EXPECT_EQ(count("wgengine: Reconfig: starting up network logger (node:"), 1);
  EXPECT_FALSE(nl_->Reconfig(routerCfg(), false));

  src_->ids.second = newID();
  EXPECT_TRUE(nl_->Reconfig(routerCfg(), false));
  EXPECT_TRUE(nl_->running());
  EXPECT_EQ(count("wgengine: Reconfig: shutting down network logger"), 1);
  EXPECT_EQ(count("wgengine: Reconfig: starting up network logger"), 2);

  src_->exitFlows = true;
  EXPECT_TRUE(nl_->Reconfig(routerCfg(), false));
  EXPECT_EQ(count("wgengine: Reconfig: starting up network logger"), 3);
}

TEST_F(NetLogFeatureTest, NotRunningWithoutRouterConfigIDsOrWithTheKnob) {
  EXPECT_TRUE(nl_->Reconfig(router::Config{}, true));
  nl_->ReconfigDone();
  EXPECT_FALSE(nl_->running());

  EXPECT_FALSE(nl_->Reconfig(routerCfg(), true));
  EXPECT_TRUE(nl_->running());
  // Stopped only after the reconfiguration was applied.
  EXPECT_FALSE(nl_->Reconfig(router::Config{}, true));
  EXPECT_TRUE(nl_->running());
  nl_->ReconfigDone();
  EXPECT_FALSE(nl_->running());

  ASSERT_EQ(setenv("QV_NO_LOGS_NO_SUPPORT", "true", 1), 0);
  nl_->Reconfig(routerCfg(), true);
  nl_->ReconfigDone();
  EXPECT_FALSE(nl_->running());
  unsetenv("QV_NO_LOGS_NO_SUPPORT");

  src_->ids = {};
  EXPECT_TRUE(nl_->Reconfig(routerCfg(), true));
  nl_->ReconfigDone();
  EXPECT_FALSE(nl_->running());
}

}  // namespace
}  // namespace halvern::netlogfeature
