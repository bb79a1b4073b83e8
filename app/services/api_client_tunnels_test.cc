// The tunnel calls of ApiClient against devnet-svc, and the strict reading
// of a tunnel record.
#include <QSslCertificate>

#include "app/bridge/halvern/errors.h"
#include "app/services/api_client.h"
#include "app/services/api_error.h"
#include "app/services/public_tunnel.h"
#include "app/services/svc_test_util.h"
#include "app/util/fake_ui_clock.h"
#include "gtest/gtest.h"

namespace velmora::services {
namespace {

using halvern::Result;
using nlohmann::json;

// Each test gets two ApiClients signed in as different guests, so ownership can be checked between
// accounts. Device ids are built from the running test's name, and the second adds "other-", so
// the two clients of one test do not share an id.
class TunnelCallsTest : public SvcTest {
 protected:
  void SetUp() override {
    SvcTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so this one has to stop by
    // itself before it touches svc_.
    if (IsSkipped()) return;
    mine_ = Client(::testing::UnitTest::GetInstance()->current_test_info()->name());
    other_ = Client(std::string("other-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // A client signed in as a fresh guest.
  std::unique_ptr<ApiClient> Client(const std::string& device) {
    auto api = std::make_unique<ApiClient>("http://" + svc_->http, clock_);
    // The guest call goes straight through svc_, so it does not depend on the client under test. A
    // reply object without a token gives an empty string here and is not reported at this point.
    api->setToken(svc_->Call("POST", "/api/v1/auth/guest", json{{"device_id", "tunnels-" + device}}.dump())
                      .Json()
                      .value("token", ""));
    return api;
  }
  // Null when the error is of another type, which is why the tests assert on the pointer before
  // they read its fields.
  static const ApiException* Api(const halvern::Error& e) { return halvern::As<ApiException>(e); }

  // Declared before the clients that are built with it, so it is destroyed after them.
  util::FakeUiClock clock_;
  std::unique_ptr<ApiClient> mine_, other_;
};

TEST_F(TunnelCallsTest, CreateListSwitchDelete) {
  Result<std::vector<PublicTunnel>> empty = WaitResult(mine_->listMyTunnels());
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  Result<PublicTunnel> made = WaitResult(mine_->createMyTunnel(8080, "round-trip"));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(made->subdomain, "round-trip");
  EXPECT_EQ(made->localPort, 8080);
  EXPECT_GT(made->ingressPort, 0);
  EXPECT_TRUE(made->publicUrl.starts_with("https://round-trip.")) << made->publicUrl;
  EXPECT_TRUE(made->enabled);

  Result<PublicTunnel> off = WaitResult(mine_->updateMyTunnel(made->id, false));
  ASSERT_TRUE(off.ok()) << off.error().Message();
  // Comparing with a copy that differs only in enabled shows that the update returns the whole
  // record and leaves its other fields alone.
  PublicTunnel expected = *made;
  expected.enabled = false;
  EXPECT_EQ(*off, expected);
  Result<std::vector<PublicTunnel>> listed = WaitResult(mine_->listMyTunnels());
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_EQ(*listed, std::vector<PublicTunnel>{expected});

  // Another account sees none of it and cannot touch it.
  Result<std::vector<PublicTunnel>> theirs = WaitResult(other_->listMyTunnels());
  ASSERT_TRUE(theirs.ok());
  EXPECT_TRUE(theirs->empty());
  for (const halvern::Error& e : {WaitResult(other_->updateMyTunnel(made->id, true)).error(),
                                  WaitResult(other_->deleteMyTunnel(made->id)).error()}) {
    ASSERT_NE(Api(e), nullptr) << e.Message();
    // The id is real but belongs to mine_. The other account gets 404 and not 403, so the reply
    // does not confirm that the tunnel exists.
    EXPECT_EQ(Api(e)->statusCode, 404);
  }

  ASSERT_TRUE(WaitResult(mine_->deleteMyTunnel(made->id)).ok());
  EXPECT_TRUE(WaitResult(mine_->listMyTunnels())->empty());
  // Deleting is not idempotent: the second call for the same id is an error, not a silent success.
  Result<util::Unit> again = WaitResult(mine_->deleteMyTunnel(made->id));
  ASSERT_NE(Api(again.error()), nullptr);
  EXPECT_EQ(Api(again.error())->code, "NOT_FOUND");
}

TEST_F(TunnelCallsTest, ServiceRefusalsArriveAsApiExceptions) {
  // The name is taken by the other account, so the 409 row below shows that subdomains are unique
  // across accounts and not just within one.
  ASSERT_TRUE(WaitResult(other_->createMyTunnel(9000, "taken-name")).ok());
  // The ports 0 and 65536 lie just outside 1 to 65535. Those rows use acceptable names, so only
  // the port can cause the refusal.
  struct Case {
    int port;
    std::string subdomain;
    int status;
    std::string code;
    std::string inMessage;
  } cases[] = {
      {8080, "www", 400, "SUBDOMAIN_INVALID", "reserved"},
      {8080, "admin", 400, "SUBDOMAIN_INVALID", "reserved"},
      {8080, "a", 400, "SUBDOMAIN_INVALID", ""},
      {8080, "-lead", 400, "SUBDOMAIN_INVALID", ""},
      {0, "port-zero", 400, "INVALID_PORT", ""},
      {65536, "port-big", 400, "INVALID_PORT", ""},
      {8080, "taken-name", 409, "SUBDOMAIN_TAKEN", ""},
  };
  for (const Case& c : cases) {
    Result<PublicTunnel> r = WaitResult(mine_->createMyTunnel(c.port, c.subdomain));
    ASSERT_FALSE(r.ok()) << c.subdomain;
    const ApiException* e = Api(r.error());
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->statusCode, c.status) << c.subdomain;
    EXPECT_EQ(e->code, c.code) << c.subdomain;
    // An empty inMessage is found at position 0 of any string, so those rows leave the message
    // text unchecked.
    EXPECT_NE(e->message.find(c.inMessage), std::string::npos) << e->message;
  }

  // Fifteen per account; the sixteenth is refused.
  for (int i = 0; i < 15; i++) {
    // Fifteen creations fit only if the refused ones above left nothing behind. They use ports
    // 3000 to 3014 and the names many-0 to many-14.
    Result<PublicTunnel> r = WaitResult(mine_->createMyTunnel(3000 + i, "many-" + std::to_string(i)));
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().Message();
  }
  Result<PublicTunnel> sixteenth = WaitResult(mine_->createMyTunnel(4000, "many-16"));
  ASSERT_NE(Api(sixteenth.error()), nullptr) << sixteenth.error().Message();
  EXPECT_EQ(Api(sixteenth.error())->code, "TUNNEL_LIMIT_REACHED");
  // The refused sixteenth must not have been stored.
  EXPECT_EQ(WaitResult(mine_->listMyTunnels())->size(), 15u);

  ASSERT_EQ(svc_->Admin("POST", "/admin/gateway", R"({"enabled":false})").status, 200);
  // other_ holds a single tunnel. mine_ is already at its limit, so a refusal there could come
  // from the limit and not from the gateway.
  Result<PublicTunnel> off = WaitResult(other_->createMyTunnel(4000, "gateway-off"));
  // The gateway is switched on again before the result is checked, because a failed ASSERT leaves
  // the test at once and would leave the gateway disabled.
  ASSERT_EQ(svc_->Admin("POST", "/admin/gateway", R"({"enabled":true})").status, 200);
  ASSERT_NE(Api(off.error()), nullptr) << off.error().Message();
  EXPECT_EQ(Api(off.error())->statusCode, 503);
  EXPECT_EQ(Api(off.error())->code, "GATEWAY_DISABLED");
}

TEST_F(TunnelCallsTest, AReplyOfAnotherShapeFails) {
  // Listing and creating share this path, so one fault covers both calls below.
  ASSERT_EQ(
      svc_->Admin("POST", "/admin/faults", json{{"path", "/api/v1/me/tunnels"}, {"fault", "non-object"}}.dump()).status,
      200);
  Result<std::vector<PublicTunnel>> list = WaitResult(mine_->listMyTunnels());
  ASSERT_FALSE(list.ok());
  // The service did not refuse the call, it answered in the wrong shape, so the error must be a
  // TypeError and must not pass for an ApiException.
  EXPECT_EQ(Api(list.error()), nullptr);
  EXPECT_NE(halvern::As<bridge::TypeError>(list.error()), nullptr) << list.error().Message();
  Result<PublicTunnel> made = WaitResult(mine_->createMyTunnel(8080, "shape"));
  ASSERT_FALSE(made.ok());
  EXPECT_NE(halvern::As<bridge::TypeError>(made.error()), nullptr) << made.error().Message();
}

TEST(PublicTunnelFromJson, RequiredKeysAndTypes) {
  const json good = {{"id", 7},
                     {"subdomain", "blog"},
                     {"local_port", 8080},
                     {"ingress_port", 40007},
                     {"public_url", "https://blog.example.net"},
                     {"enabled", false},
                     {"created_at", "2026-05-01T10:00:00Z"},
                     {"updated_at", "2026-05-01T10:00:00.250Z"}};
  Result<PublicTunnel> t = PublicTunnel::fromJson(good);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // The timestamps are not among the expected values, yet the rows below show that created_at is
  // required and that malformed dates are refused.
  EXPECT_EQ(*t, (PublicTunnel{7, "blog", 8080, 40007, "https://blog.example.net", false}));

  // Each row changes one key of the good record. A fractional id is accepted and cut, 7.9 to 7,
  // while the string "7" is refused. A null or missing enabled is accepted, but the text "yes" is
  // not. Port 0, port 70000 and month 13 are out of range.
  struct Change {
    const char* key;
    json value;  // null with erase: the key is removed
    bool erase;
    bool ok;
  } changes[] = {
      {"id", 7.9, false, true},           {"enabled", nullptr, false, true},  {"enabled", nullptr, true, true},
      {"id", "7", false, false},          {"id", nullptr, true, false},       {"subdomain", 5, false, false},
      {"local_port", nullptr, true, false}, {"local_port", 0, false, false},  {"ingress_port", 70000, false, false},
      {"public_url", nullptr, true, false}, {"enabled", "yes", false, false}, {"created_at", nullptr, true, false},
      {"created_at", "yesterday", false, false}, {"updated_at", "2026-13-01T00:00:00Z", false, false},
  };
  for (const Change& c : changes) {
    // A fresh copy for each row keeps the changes from adding up.
    json j = good;
    if (c.erase) {
      j.erase(c.key);
    } else {
      j[c.key] = c.value;
    }
    Result<PublicTunnel> r = PublicTunnel::fromJson(j);
    EXPECT_EQ(r.ok(), c.ok) << j.dump();
    if (!r.ok()) continue;
    if (std::string(c.key) == "id") {
      EXPECT_EQ(r->id, 7);
    } else if (std::string(c.key) == "enabled") {
      // The good record has enabled false, so true can only come from the default for a null or
      // missing key.
      EXPECT_TRUE(r->enabled);
    }
  }
  EXPECT_FALSE(PublicTunnel::fromJson(json::array()).ok());
}

}  // namespace
}  // namespace velmora::services
