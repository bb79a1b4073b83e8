// ApiClient on a FakeUiClock against devnet-svc (beside devnet-control):
// the cool-down after 429, error replies, the log lines, the device-list
// cache, desk-relay offers and replies that come too late.
#include "app/services/api_client.h"

#include <QSslCertificate>
#include <thread>

#include "app/services/api_error.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/logger.h"
#include "app/util/test_wait.h"
#include "app/util/with_timeout.h"
#include "app/services/svc_test_util.h"
#include "gtest/gtest.h"

namespace velmora::services {
namespace {

using namespace std::chrono_literals;
using halvern::Result;
using nlohmann::json;

class ApiClientTest : public SvcTest {
 protected:
  void SetUp() override {
    SvcTest::SetUp();
    if (IsSkipped()) return;
    api_ = std::make_unique<ApiClient>("http://" + svc_->http, clock_, QList<QSslCertificate>{},
                                       [this](std::string_view l) { lines_.emplace_back(l); });
    token_ = svc_->Call("POST", "/api/v1/auth/guest", json{{"device_id", "api-client-test"}}.dump())
                 .Json()
                 .value("token", "");
    api_->setToken(token_);
  }
  void Fault(const std::string& path, const std::string& fault, int delay_ms = 0) {
    ASSERT_EQ(svc_->Admin("POST", "/admin/faults", json{{"path", path}, {"fault", fault}, {"delay_ms", delay_ms}}.dump())
                  .status,
              200);
  }
  // Requests the service saw for path.
  size_t Seen(const std::string& path) const {
    size_t n = 0;
    for (const json& r : svc_->Admin("GET", "/admin/recorded").Json()) n += r["path"] == path;
    return n;
  }
  template <typename T>
  static Result<T> Wait(const util::Pending<T>& p) {
    return WaitResult(p);
  }
  static const ApiException* Api(const halvern::Error& e) { return halvern::As<ApiException>(e); }

  util::FakeUiClock clock_;
  std::vector<std::string> lines_;
  std::unique_ptr<ApiClient> api_;
  std::string token_;
};

TEST_F(ApiClientTest, RateLimitPausesEveryCall) {
  struct Case {
    std::string fault;
    std::chrono::milliseconds pause;
  } cases[] = {{"retry-after-120", 120s}, {"retry-after-date", 60s}, {"retry-after-none", 60s}};
  for (const Case& c : cases) {
    SetUp();
    Fault("/api/v1/me", c.fault);
    Result<ApiClient::Body> r = Wait(api_->get("/api/v1/me"));
    ASSERT_FALSE(r.ok());
    ASSERT_NE(Api(r.error()), nullptr) << r.error().Message();
    EXPECT_EQ(Api(r.error())->statusCode, 429);
    ASSERT_TRUE(api_->cooldownRemaining().has_value()) << c.fault;
    EXPECT_EQ(*api_->cooldownRemaining(), c.pause) << c.fault;
    ASSERT_GE(lines_.size(), 2u);
    EXPECT_EQ(lines_[lines_.size() - 2], "[api_client] rate limited \u2014 pausing requests for " +
                                 std::to_string(c.pause.count() / 1000) + "s");
    // Also a call that needs no token, and nothing is sent.
    const size_t before = Seen("/api/v1/release/latest");
    Result<ApiClient::Body> local = Wait(api_->get("/api/v1/release/latest", false));
    ASSERT_NE(Api(local.error()), nullptr);
    EXPECT_EQ(Api(local.error())->code, "RATE_LIMITED");
    EXPECT_EQ(Api(local.error())->hint, "slow down for a minute and try again");
    EXPECT_EQ(Seen("/api/v1/release/latest"), before);
    clock_.Advance(c.pause - 1ms);
    EXPECT_EQ(api_->cooldownRemaining(), 1ms);
    clock_.Advance(1ms);
    EXPECT_FALSE(api_->cooldownRemaining().has_value());
    svc_->Admin("DELETE", "/admin/faults");
    EXPECT_TRUE(Wait(api_->get("/api/v1/me")).ok());
  }
}

TEST_F(ApiClientTest, ErrorReplies) {
  struct Case {
    std::string fault, path;
    int status;
    std::string code, message;
    std::optional<std::string> hint;
  } cases[] = {
      {"plain-500", "/api/v1/me", 500, "INTERNAL", "upstream exploded", std::nullopt},
      {"null-code", "/api/v1/me", 500, "INTERNAL", "no code", std::nullopt},
      {"empty-hint", "/api/v1/me/nodes/77", 404, "NOT_FOUND", "not found", std::nullopt},
      {"", "/api/v1/me/tunnels/77", 404, "NOT_FOUND", "not found", std::nullopt},
  };
  for (const Case& c : cases) {
    svc_->Admin("DELETE", "/admin/faults");
    if (!c.fault.empty()) Fault(c.path, c.fault);
    Result<ApiClient::Body> r = Wait(c.path == "/api/v1/me" ? api_->get(c.path) : api_->del(c.path));
    ASSERT_FALSE(r.ok()) << c.fault;
    const ApiException* e = Api(r.error());
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->statusCode, c.status) << c.fault;
    EXPECT_EQ(e->code, c.code) << c.fault;
    EXPECT_EQ(e->message, c.message) << c.fault;
    EXPECT_EQ(e->hint, c.hint) << c.fault;
  }
  // The log line names the request, never the token; the body only in
  // development builds.
  EXPECT_EQ(lines_.back(), "[api_client] DELETE http://" + svc_->http +
                               "/api/v1/me/tunnels/77 \u2192 404 hasAuthHeader=true" +
                               (util::kLogEnabled ? " body={\"error\":{\"code\":\"NOT_FOUND\","
                                                    "\"hint\":\"\",\"message\":\"not found\"}}"
                                                  : ""));
  for (const std::string& l : lines_) EXPECT_EQ(l.find(token_), std::string::npos);
  api_->setToken(std::nullopt);
  Result<ApiClient::Body> none = Wait(api_->get("/api/v1/me"));
  ASSERT_NE(Api(none.error()), nullptr);
  EXPECT_EQ(Api(none.error())->statusCode, 401);
  EXPECT_EQ(Api(none.error())->code, "NO_TOKEN");
  EXPECT_EQ(none.error().Message(),
            "ApiException(401, NO_TOKEN): not signed in \u2014 sign in again \u2014 your session is missing or expired");
}

TEST(TruncateForLog, FiveHundredCharacters) {
  EXPECT_EQ(truncateForLog(std::string(500, 'a')), std::string(500, 'a'));
  EXPECT_EQ(truncateForLog(std::string(501, 'a')), std::string(500, 'a') + "\u2026");
  std::string wide;
  for (int i = 0; i < 501; i++) wide += "\u00e9";
  EXPECT_EQ(truncateForLog(wide), wide.substr(0, 1000) + "\u2026");
}

TEST_F(ApiClientTest, DeviceListCache) {
  const std::string path = "/api/v1/me/nodes";
  const size_t start = Seen(path);
  ASSERT_TRUE(Wait(api_->getMyNodes()).ok());
  clock_.Advance(10s);
  ASSERT_TRUE(Wait(api_->getMyNodes()).ok());
  EXPECT_EQ(Seen(path), start + 1);
  clock_.Advance(20s);
  ASSERT_TRUE(Wait(api_->getMyNodes()).ok());
  EXPECT_EQ(Seen(path), start + 2);
  ASSERT_TRUE(Wait(api_->getMyNodes(true)).ok());
  EXPECT_EQ(Seen(path), start + 3);

  // Two callers while one fetch runs share it; an invalidation during it
  // lets it answer but keeps its list out of the cache.
  Fault(path, "delay", 500);
  clock_.Advance(31s);
  util::Pending<std::vector<bridge::PeerInfo>> a = api_->getMyNodes();
  util::Pending<std::vector<bridge::PeerInfo>> b = api_->getMyNodes();
  api_->setToken(token_);
  EXPECT_TRUE(Wait(a).ok());
  EXPECT_TRUE(Wait(b).ok());
  EXPECT_EQ(Seen(path), start + 4);
  ASSERT_TRUE(Wait(api_->getMyNodes()).ok());
  EXPECT_EQ(Seen(path), start + 5);
}

TEST_F(ApiClientTest, DeskRelayOffers) {
  struct Case {
    std::string fault;
    bool offer;
    bool cap;
  } cases[] = {{"", true, false}, {"empty-ticket", false, false}, {"bitrate-zero", true, false}};
  for (const Case& c : cases) {
    svc_->Admin("DELETE", "/admin/faults");
    if (!c.fault.empty()) Fault("/api/v1/me/desk-relay", c.fault);
    Result<std::optional<std::string>> r = Wait(api_->getDeskRelayOffer());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->has_value(), c.offer) << c.fault;
    if (*r) {
      const json offer = json::parse(**r);
      EXPECT_EQ(offer["relay"], "127.0.0.1:7000");
      EXPECT_EQ(offer.contains("max_bitrate_bps"), c.cap) << c.fault;
    }
  }
  EXPECT_EQ(lines_.back(), "[api_client] desk-relay: offer ok relay=127.0.0.1:7000 cap=null \u2192 UDP relay");
  EXPECT_NE(lines_[lines_.size() - 2].find("ticket=len=0"), std::string::npos) << lines_[lines_.size() - 2];
  // A refusal is no offer, not a failure.
  Fault("/api/v1/me/desk-relay", "plain-500");
  Result<std::optional<std::string>> refused = Wait(api_->getDeskRelayOffer());
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->has_value());
}

TEST_F(ApiClientTest, ALateReplyIsDropped) {
  Fault("/api/v1/me", "delay", 1500);
  util::Pending<ApiClient::Body> p = api_->get("/api/v1/me");
  clock_.Advance(ApiClient::kReplyLimit);
  Result<ApiClient::Body> r = Wait(p);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(halvern::Is(r.error(), util::ErrTimedOut()));
  std::this_thread::sleep_for(2s);
  util::RunQueued();
  EXPECT_TRUE(halvern::Is(p.outcome()->error(), util::ErrTimedOut()));
}

TEST(ApiClientBase, PlainHTTPOnlyToThisMachine) {
  util::FakeUiClock clock;
  ApiClient remote("http://svc.example.com", clock);
  remote.setToken("t");
  std::optional<Result<ApiClient::Body>> r = util::WaitFor(remote.get("/api/v1/me"));
  ASSERT_TRUE(r && !r->ok());
  EXPECT_NE(r->error().Message().find("https"), std::string::npos);
}

}  // namespace
}  // namespace velmora::services
