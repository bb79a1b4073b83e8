#include "app/ui/settings/proxy_controls.h"

#include "app/ui/settings/settings_test_util.h"

namespace velmora::settings {
namespace {

constexpr char kRunning8015[] = R"({"running":true,"mode":"both","addr":"127.0.0.1:8015"})";

class ProxyControlsTest : public SettingsTest {
 protected:
  void SetUp() override {
    (void)util::WaitFor(prefs_->setProxyEnabled(true));
    fake_.Script("proxyStatus", {FakeReply::Text(kRunning8015)});
    fake_.On("startProxy", [](const bridge::testing::LoggedCall& c) {
      const std::string addr = channel::Text(c.arguments, "listenAddr");
      return FakeReply::Text(R"({"running":true,"mode":"both","addr":")" + addr + R"("})");
    });
    fake_.Script("stopProxy", {FakeReply::Text(R"({"running":false})")});
    fake_.Script("setSystemProxy", {FakeReply::Text(R"({"applied":true,"available":true})")});
  }
  ProxyControls* Open() {
    UseTexts();
    return Mount<ProxyControls>([this] { return new ProxyControls(Deps()); });
  }
  void TypePort(ProxyControls* c, const QString& text) {
    c->portField()->setText(text);
    c->applyPortFromField();
  }
  std::vector<std::string> ProxyCalls() const {
    std::vector<std::string> out;
    for (const auto& call : fake_.calls()) {
      if (call.method == "stopProxy") out.push_back("stop");
      if (call.method == "startProxy") out.push_back("start " + channel::Text(call.arguments, "listenAddr"));
    }
    return out;
  }
};

TEST_F(ProxyControlsTest, BadPortsPutTheStoredOneBackAndDoNothing) {
  connection_.SetRunning(true);
  ProxyControls* c = Open();
  for (const char* typed : {"80", "70000", "abc", "8015"}) {
    TypePort(c, typed);
    Pump();
    EXPECT_EQ(c->portField()->text(), "8015") << typed;
  }
  TypePort(c, " 08080 ");
  EXPECT_EQ(c->portField()->text(), "8080") << "the canonical form";
  Pump();
  EXPECT_EQ(prefs_->proxyListenPort(), 8080);
  EXPECT_EQ(ProxyCalls(), (std::vector<std::string>{"stop", "start 127.0.0.1:8080"}));
  EXPECT_EQ(Notice(), "Proxy restarted on the new port");
}

TEST_F(ProxyControlsTest, WhileStoppedAPortIsOnlyStored) {
  ProxyControls* c = Open();
  TypePort(c, "9000");
  Pump();
  EXPECT_EQ(prefs_->proxyListenPort(), 9000);
  EXPECT_TRUE(ProxyCalls().empty());
  EXPECT_EQ(Notice(), "");
}

TEST_F(ProxyControlsTest, RestartsRunOneAtATimeAndTheLastTakesTheNewestPort) {
  connection_.SetRunning(true);
  ProxyControls* c = Open();
  fake_.Script("stopProxy", {FakeReply::Held(channel::MethodResult::Success(R"({"running":false})"))});
  TypePort(c, "9001");
  Pump();
  EXPECT_TRUE(c->restarting());
  clock_.Advance(std::chrono::milliseconds(10));
  TypePort(c, "9002");
  TypePort(c, "9003");
  Pump();
  EXPECT_EQ(ProxyCalls(), std::vector<std::string>{"stop"}) << "no second stop while the first restart runs";
  while (fake_.Release("stopProxy")) Pump();
  EXPECT_EQ(ProxyCalls(), (std::vector<std::string>{"stop", "start 127.0.0.1:9001", "stop", "start 127.0.0.1:9003"}));
  EXPECT_FALSE(c->restarting());
  EXPECT_EQ(c->proxyStatus()->addr, "127.0.0.1:9003");
}

TEST_F(ProxyControlsTest, APortChangeRepointsTheSystemProxySilently) {
  (void)util::WaitFor(prefs_->setProxySystemProxyEnabled(true));
  connection_.SetRunning(true);
  ProxyControls* c = Open();
  TypePort(c, "9100");
  Pump();
  const auto set = fake_.CallsOf("setSystemProxy");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(channel::Text(set[0].arguments, "proxyUrl"), "127.0.0.1:9100");
  EXPECT_EQ(Notice(), "Proxy restarted on the new port") << "the re-point itself says nothing";
}

TEST_F(ProxyControlsTest, SystemProxyNeedsARunningProxyAndFollowsTheReply) {
  fake_.Script("proxyStatus", {FakeReply::Text(R"({"running":false})")});
  connection_.SetRunning(true);
  ProxyControls* c = Open();
  Find("proxy.systemProxy")->click();
  Pump();
  EXPECT_EQ(Notice(), "Turn on the local network proxy first.");
  EXPECT_FALSE(prefs_->proxySystemProxyEnabled());
  EXPECT_FALSE(Find("proxy.systemProxy")->isChecked());

  fake_.Script("proxyStatus", {FakeReply::Text(kRunning8015)});
  connection_.Notify();
  Pump();
  fake_.Script("setSystemProxy", {FakeReply::Text(R"({"applied":false,"available":false})")});
  (void)c->toggleSystemProxy(true);
  Pump();
  EXPECT_EQ(Notice(), setup_->texts().proxySystemProxyUnavailable().toStdString());
  EXPECT_FALSE(prefs_->proxySystemProxyEnabled()) << "the preference takes the reply's applied";
}

TEST_F(ProxyControlsTest, TheSwitchStartsWithTheStoredModeAndStopsClearingTheSystemProxy) {
  (void)util::WaitFor(prefs_->setProxyEnabled(false));
  connection_.SetRunning(true);
  fake_.Script("proxyStatus", {FakeReply::Text(R"({"running":false})")});
  Open();
  Find("proxy.enabled")->click();
  Pump();
  EXPECT_TRUE(prefs_->proxyEnabled());
  ASSERT_EQ(fake_.CallsOf("startProxy").size(), 1u);
  EXPECT_EQ(channel::Text(fake_.CallsOf("startProxy")[0].arguments, "mode"), "both");
  EXPECT_TRUE(fake_.CallsOf("stopProxy").empty()) << "a stopped proxy is only started";

  (void)util::WaitFor(prefs_->setProxySystemProxyEnabled(true));
  Pump();
  Find("proxy.enabled")->click();
  Pump();
  EXPECT_FALSE(prefs_->proxyEnabled());
  EXPECT_FALSE(prefs_->proxySystemProxyEnabled());
  const std::vector<std::string> m = Methods();
  const auto clear = std::find(m.begin(), m.end(), "setSystemProxy");
  const auto stop = std::find(m.begin(), m.end(), "stopProxy");
  ASSERT_NE(clear, m.end());
  ASSERT_NE(stop, m.end());
  EXPECT_LT(clear, stop) << "the system proxy is cleared before the proxy goes";
  EXPECT_FALSE(channel::Bool(fake_.CallsOf("setSystemProxy")[0].arguments, "enable"));
  EXPECT_EQ(Notice(), "") << "clearing is silent";
}

TEST_F(ProxyControlsTest, WhileStoppedTheSwitchOnlyStoresAndOffStillClearsTheSystemProxy) {
  (void)util::WaitFor(prefs_->setProxyEnabled(false));
  Open();
  Find("proxy.enabled")->click();
  Pump();
  EXPECT_TRUE(prefs_->proxyEnabled());
  EXPECT_TRUE(fake_.calls().empty());

  (void)util::WaitFor(prefs_->setProxySystemProxyEnabled(true));
  Pump();
  Find("proxy.enabled")->click();
  Pump();
  EXPECT_FALSE(prefs_->proxyEnabled());
  ASSERT_EQ(fake_.CallsOf("setSystemProxy").size(), 1u);
  EXPECT_FALSE(channel::Bool(fake_.CallsOf("setSystemProxy")[0].arguments, "enable"));
  EXPECT_FALSE(prefs_->proxySystemProxyEnabled()) << "else the next connect would start the proxy again";
  EXPECT_TRUE(ProxyCalls().empty());
  EXPECT_EQ(Notice(), "");
}

}  // namespace
}  // namespace velmora::settings
