// PublicAccessService against devnet-svc and a scripted engine.
#include "app/services/public_access_service.h"

#include <QCoreApplication>
#include <atomic>

#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/services/svc_test_util.h"
#include "app/util/fake_ui_clock.h"
#include "gtest/gtest.h"

namespace velmora::services {
namespace {

using bridge::testing::FakeChannelHost;
using bridge::testing::FakeReply;
using halvern::Result;
using nlohmann::json;

// Joins a running service, a scripted engine and a hand-driven clock. Requests really travel to
// the service, engine replies come from the scripts, and time limits on clock_ pass only when a
// test advances it.
class PublicAccessTest : public SvcTest {
 protected:
  void SetUp() override {
    SvcTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one must leave by itself
    // before using svc_.
    if (IsSkipped()) return;
    static std::atomic<int> n{0};
    // The process id and a counter keep names apart between test processes and between tests in
    // one process, for example "pa4711x0" and then "pa4711x1". A repeated subdomain would be
    // refused as taken.
    prefix_ = "pa" + std::to_string(getpid()) + "x" + std::to_string(n++);
    token_ = svc_->Call("POST", "/api/v1/auth/guest", json{{"device_id", prefix_}}.dump()).Json().value("token", "");
    ASSERT_FALSE(token_.empty());
    bridge::Halvern::Attach(fake_.host(), "http://control.test");
    fake_.Open(0);
    // Default replies for a willing engine. Tests that need a refusal script the method again.
    fake_.Script("openIngressForward", {FakeReply::Text(R"({"ok":true,"token":"ing-1"})")});
    fake_.Script("closeIngressForward", {FakeReply::Text(R"({"ok":true})")});
    api_ = std::make_unique<ApiClient>("http://" + svc_->http, clock_, QList<QSslCertificate>{},
                                       [](std::string_view) {});
    api_->setToken(token_);
    access_ = std::make_unique<PublicAccessService>(*api_, bridge::Halvern::instance(0), clock_);
    access_->AddListener([this] { ++notified_; });
    // Drops what set-up itself sent, so Recorded() starts from the test's own requests.
    svc_->Admin("DELETE", "/admin/recorded");
  }
  void TearDown() override {
    // access_ holds a reference to api_, so it must go first.
    access_.reset();
    api_.reset();
    bridge::Halvern::Attach(nullptr, "");
  }

  template <typename T>
  Result<T> Drive(const util::Pending<T>& p) {
    // The deadline is in real time because the service is a real one. Both pumps are needed:
    // RunPending delivers the scripted engine replies, and processEvents lets the network replies
    // in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!p.done() && std::chrono::steady_clock::now() < deadline) {
      fake_.RunPending();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return WaitResult(p);
  }
  // A tunnel made at the service directly.
  json Seed(const std::string& name, int port) {
    // Goes past access_, whose list does not show the tunnel until the next refresh().
    const halvern::svc::CurlReply r = svc_->Call(
        "POST", "/api/v1/me/tunnels", json{{"subdomain", prefix_ + name}, {"local_port", port}}.dump(), token_);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json();
  }
  std::vector<std::string> Recorded() const {
    std::vector<std::string> out;
    for (const json& r : json::parse(svc_->Admin("GET", "/admin/recorded").body, nullptr, false)) {
      out.push_back(r.value("method", "") + " " + r.value("path", ""));
    }
    return out;
  }
  size_t Count(const std::string& method) const { return fake_.CallsOf(method).size(); }

  std::string prefix_, token_;
  FakeChannelHost fake_;
  util::FakeUiClock clock_;
  std::unique_ptr<ApiClient> api_;
  std::unique_ptr<PublicAccessService> access_;
  int notified_ = 0;
};

// Fourteen seeded tunnels and one created through the class make fifteen, equal to kMaxTunnels, so
// the next creation must be refused locally.
TEST_F(PublicAccessTest, FifteenTunnelsAreTheLimit) {
  for (int i = 0; i < 14; ++i) Seed("t" + std::to_string(i), 8000 + i);
  ASSERT_TRUE(Drive(access_->refresh()).ok());
  ASSERT_EQ(access_->tunnels().size(), 14u);
  EXPECT_TRUE(access_->canCreateTunnel());
  Result<PublicTunnel> last = Drive(access_->createTunnel(9000, prefix_ + "last"));
  ASSERT_TRUE(last.ok()) << last.error().Message();
  EXPECT_EQ(access_->ingressTokens().at(last->id), "ing-1");
  // The engine is given the port the service assigned, while 9000 stays the local end.
  EXPECT_EQ(channel::Int64(fake_.CallsOf("openIngressForward")[0].arguments, "qvnetPort"), last->ingressPort);
  EXPECT_EQ(channel::Int64(fake_.CallsOf("openIngressForward")[0].arguments, "localPort"), 9000);
  EXPECT_FALSE(access_->canCreateTunnel());
  svc_->Admin("DELETE", "/admin/recorded");
  // Taken before the refused call to show that the limit check comes ahead of the busy state,
  // which would notify.
  const int notified = notified_;
  Result<PublicTunnel> over = Drive(access_->createTunnel(9001, prefix_ + "over"));
  ASSERT_FALSE(over.ok());
  const auto* e = halvern::As<PublicAccessException>(over.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->error, PublicAccessError::tunnelLimitReached);
  EXPECT_EQ(over.error().Message(), "PublicAccessException(PublicAccessError.tunnelLimitReached): ");
  EXPECT_EQ(notified_, notified);
  EXPECT_FALSE(access_->loading());
  EXPECT_TRUE(Recorded().empty());
  EXPECT_EQ(Count("openIngressForward"), 1u);
}

// A tunnel whose listener the engine does not open is deleted again.
TEST_F(PublicAccessTest, AnEngineRefusalDeletesTheNewTunnel) {
  struct Case {
    std::string reply;
    PublicAccessError error;
    std::string detail;
  };
  // The first two differ only in the engine's text, which alone selects the error kind. The third
  // cannot be parsed, so there is no text to pass on and the detail is empty.
  const std::vector<Case> cases = {
      {R"({"ok":false,"error":"tunnel not running"})", PublicAccessError::velmoraOffline, "tunnel not running"},
      {R"({"ok":false,"error":"port busy"})", PublicAccessError::listenerFailed, "port busy"},
      {"not json", PublicAccessError::listenerFailed, ""},
  };
  int i = 0;
  for (const Case& k : cases) {
    fake_.Script("openIngressForward", {FakeReply::Text(k.reply)});
    svc_->Admin("DELETE", "/admin/recorded");
    // Each round uses its own subdomain, r0 to r2, so that a name clash cannot stand in for the
    // engine's refusal.
    Result<PublicTunnel> r = Drive(access_->createTunnel(8080, prefix_ + "r" + std::to_string(i++)));
    ASSERT_FALSE(r.ok()) << k.reply;
    const auto* e = halvern::As<PublicAccessException>(r.error());
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->error, k.error) << k.reply;
    EXPECT_EQ(e->detail, k.detail) << k.reply;
    const std::vector<std::string> recorded = Recorded();
    // Exactly two requests, in this order: the creation, then the deletion that undoes it.
    ASSERT_EQ(recorded.size(), 2u) << k.reply;
    EXPECT_EQ(recorded[0], "POST /api/v1/me/tunnels");
    EXPECT_TRUE(recorded[1].starts_with("DELETE /api/v1/me/tunnels/")) << recorded[1];
    EXPECT_TRUE(access_->tunnels().empty());
    EXPECT_FALSE(access_->loading());
  }
  // Asks the service itself, since the held list would be empty even if the deletion had not taken
  // place.
  EXPECT_EQ(svc_->Call("GET", "/api/v1/me/tunnels", "", token_).Json()["tunnels"].size(), 0u);
}

// The name is already seeded, so creation fails at the service before the engine is involved. The
// error must arrive as ApiException, not wrapped in PublicAccessException.
TEST_F(PublicAccessTest, ServiceErrorsReachTheCallerUnchanged) {
  Seed("taken", 80);
  Result<PublicTunnel> r = Drive(access_->createTunnel(8080, prefix_ + "taken"));
  ASSERT_FALSE(r.ok());
  const auto* api = halvern::As<ApiException>(r.error());
  ASSERT_NE(api, nullptr) << r.error().Message();
  EXPECT_EQ(api->code, "SUBDOMAIN_TAKEN");
  EXPECT_EQ(Count("openIngressForward"), 0u);
  EXPECT_FALSE(access_->loading());
}

TEST_F(PublicAccessTest, ReapplyOpensTheEnabledTunnelsOfTheHeldListWhenTheServiceIsSlow) {
  const json on = Seed("on", 3000);
  const json off = Seed("off", 3001);
  ASSERT_EQ(svc_->Call("PATCH", "/api/v1/me/tunnels/" + std::to_string(off["id"].get<int64_t>()),
                       R"({"enabled":false})", token_)
                .status,
            200);
  // Must come before the delay is set: this fills the held list, including the disabled flag, that
  // reapplyAll falls back to.
  ASSERT_TRUE(Drive(access_->refresh()).ok());
  ASSERT_EQ(access_->tunnels().size(), 2u);
  ASSERT_EQ(svc_->Admin("POST", "/admin/faults", R"({"path":"/api/v1/me/tunnels","fault":"delay","delay_ms":5000})")
                .status,
            200);
  util::Pending<util::Unit> done = access_->reapplyAll();
  // Real events run for a while with the fake clock standing still, so the listing can neither
  // answer nor time out and the result must stay open.
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_FALSE(done.done());
  // Reaches kListLimit exactly. The service's delay is 5 s, so the time limit ends the wait, not
  // the answer.
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(Drive(done).ok());
  ASSERT_EQ(Count("openIngressForward"), 1u) << "no listener for the disabled tunnel";
  EXPECT_EQ(channel::Int64(fake_.CallsOf("openIngressForward")[0].arguments, "localPort"), 3000);
  EXPECT_EQ(access_->ingressTokens().size(), 1u);
  EXPECT_EQ(access_->ingressTokens().count(on["id"].get<int64_t>()), 1u);
}

TEST_F(PublicAccessTest, TheListenerFollowsTheSwitch) {
  Seed("sw", 4000);
  ASSERT_TRUE(Drive(access_->refresh()).ok());
  // refresh() only reads the list; this call opens the listener and stores the token "ing-1" that
  // the switch later closes.
  ASSERT_TRUE(Drive(access_->reapplyAll()).ok());
  ASSERT_EQ(Count("openIngressForward"), 1u);
  // A copy, since each toggle replaces the list. Its enabled flag grows stale, which does no harm
  // here: toggleEnabled sends only the id and the wanted flag, then works with the tunnel the
  // service returns.
  const PublicTunnel t = access_->tunnels().at(0);
  ASSERT_TRUE(Drive(access_->toggleEnabled(t, false)).ok());
  EXPECT_FALSE(access_->tunnels().at(0).enabled);
  ASSERT_EQ(Count("closeIngressForward"), 1u);
  EXPECT_EQ(channel::Text(fake_.CallsOf("closeIngressForward")[0].arguments, "token"), "ing-1");
  EXPECT_TRUE(access_->ingressTokens().empty());
  ASSERT_TRUE(Drive(access_->toggleEnabled(t, true)).ok());
  EXPECT_TRUE(access_->tunnels().at(0).enabled);
  // Switching off dropped the token, so switching on has to ask the engine a second time.
  EXPECT_EQ(Count("openIngressForward"), 2u);
  EXPECT_EQ(access_->ingressTokens().size(), 1u);
  // The engine refuses: the switch stays at the service, the caller hears why.
  ASSERT_TRUE(Drive(access_->toggleEnabled(t, false)).ok());
  // The tunnel was switched off just above for a reason: with a token still held, switching on
  // would return early and this refusal would never be read.
  fake_.Script("openIngressForward", {FakeReply::Text(R"({"ok":false,"error":"tunnel not running"})")});
  Result<util::Unit> r = Drive(access_->toggleEnabled(t, true));
  ASSERT_FALSE(r.ok());
  ASSERT_NE(halvern::As<PublicAccessException>(r.error()), nullptr);
  EXPECT_EQ(halvern::As<PublicAccessException>(r.error())->error, PublicAccessError::velmoraOffline);
}

// refresh() opens no listener, so no token is held and closeHeld returns before reaching the
// engine.
TEST_F(PublicAccessTest, DeletingATunnelWithoutAListenerMakesNoEngineCall) {
  Seed("del", 5000);
  ASSERT_TRUE(Drive(access_->refresh()).ok());
  // The argument refers into the very list that the call replaces, which deleteTunnel allows for
  // by keeping only the id.
  ASSERT_TRUE(Drive(access_->deleteTunnel(access_->tunnels().at(0))).ok());
  EXPECT_TRUE(access_->tunnels().empty());
  EXPECT_EQ(Count("closeIngressForward"), 0u);
  EXPECT_FALSE(access_->loading());
}

TEST(PublicAccessOpenResult, ReadingRules) {
  // An expected value of {} is a result that is not ok and has neither text. A wrongly typed "ok"
  // still lets the error through, while a wrongly typed token or error voids the whole reply.
  const std::vector<std::pair<std::string, OpenResult>> cases = {
      {R"({"ok":true,"token":"t1"})", {true, "t1", std::nullopt}},
      {R"({"ok":true})", {true, std::nullopt, std::nullopt}},
      {R"({"ok":false,"error":"no"})", {false, std::nullopt, "no"}},
      {R"({"ok":"true","error":"no"})", {false, std::nullopt, "no"}},
      {R"({"ok":true,"token":7})", {}},
      {R"({"ok":false,"error":{}})", {}},
      {R"([1])", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(parseOpenResult(raw), want) << raw;
}

}  // namespace
}  // namespace velmora::services
