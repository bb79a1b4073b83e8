// OAuth client secrets against httpstub fakes of the token and key endpoints.
#include "feature/oauthkey/oauthkey.h"

#include <gtest/gtest.h>

#include <mutex>

#include "client/corvane/corvane.h"
#include "net/httpstub/httpstub.h"

namespace halvern::oauthkey {
namespace {

// attrs is appended as given, so a caller brings its own leading "?"; with no argument this is the
// bare secret that parsing must hand back.
std::string secret(std::string_view attrs = {}) { return std::string(ClientSecretPrefix()) + "s3cr3t" + std::string(attrs); }

// Each test gets its own loopback server on a port the system picks (port 0). It answers the token
// and key paths and gives 404 for other targets. A request is recorded before its reply is chosen,
// so one to a wrong path shows up in reqs() too.
class OAuthKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane::I_Acknowledge_This_API_Is_Unstable = true;
    auto s = httpstub::Server::Start(netip::MustParseAddrPort("127.0.0.1:0"), [this](const httpstub::Request& r) {
      // The handler and the test body share reqs_, so both sides take mu_.
      std::lock_guard l(mu_);
      reqs_.push_back(r);
      if (r.target == "/api/v2/oauth/token") {
        return httpstub::Reply{.content_type = "application/json",
                               .body = R"({"access_token":"tok-1","token_type":"Bearer","expires_in":3600})"};
      }
      if (r.target == "/api/v2/corvnet/-/keys") {
        return httpstub::Reply{.content_type = "application/json", .body = R"({"id":"k7","key":"qvkey-auth-new"})"};
      }
      return httpstub::Reply{.status = 404, .reason = "Not Found", .body = R"({"message":"no route"})"};
    });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv_ = std::move(*s);
    // Plain http passes the base URL check only because this address is loopback; AttributeTable
    // shows a named http host being refused.
    base_ = "http://" + srv_->Addr().String();
  }
  // Returns a copy made under the lock, so a test can walk it without holding mu_.
  std::vector<httpstub::Request> reqs() {
    std::lock_guard l(mu_);
    return reqs_;
  }

  std::mutex mu_;
  std::vector<httpstub::Request> reqs_;
  // Declared after mu_ and reqs_, so it is destroyed before them and the handler never outlives
  // what it writes to.
  std::unique_ptr<httpstub::Server> srv_;
  std::string base_;
};

TEST_F(OAuthKeyTest, PlainKeyUnchangedAndSecretWithoutTagsSendsNothing) {
  for (const std::vector<std::string>& tags : {std::vector<std::string>{}, {"tag:a"}}) {
    auto r = resolveAuthKey(Background(), "qvkey-auth-plain", tags);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "qvkey-auth-plain");
  }
  EXPECT_EQ(*resolveAuthKey(Background(), "short", {}), "short");
  auto r = resolveAuthKey(Background(), secret("?baseURL=" + base_), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "oauth authkeys require --advertise-tags");
  // The tag check has to come before the token request: without tags the secret must not leave the
  // process.
  EXPECT_EQ(srv_->Requests(), 0);
}

TEST_F(OAuthKeyTest, AttributeTable) {
  // An empty wantErr means the row must parse, and only then do the other fields count. In the row
  // "?ephemeral=&preauthorized=T&ephemeral=no" ephemeral stays true: the first, empty value leaves
  // the default and the later "no" has no effect.
  struct Case {
    std::string attrs;
    std::string wantErr;
    bool ephemeral = true, preauthorized = false;
    std::string baseURL;
  } cases[] = {
      {"", "", true, false, corvane::DefaultBaseURL()},
      {"?ephemeral=false&preauthorized=1", "", false, true, corvane::DefaultBaseURL()},
      {"?ephemeral=&preauthorized=T&ephemeral=no", "", true, true, corvane::DefaultBaseURL()},
      {"?ephemeral=maybe", R"(invalid attribute boolean attribute ephemeral value "maybe")"},
      {"?colour=blue", R"(unknown attribute "colour")"},
      {"?ephemeral=%zz", R"(invalid URL escape "%zz")"},
      {"?baseURL=http://api.example.com", "oauth baseURL must use https"},
      {"?baseURL=https://api.example.com", "", true, false, "https://api.example.com"},
      {"?baseURL=HTTP://api.example.com", "oauth baseURL must use https"},
      {"?baseURL=HTTPS://api.example.com", "", true, false, "HTTPS://api.example.com"},
      {"?baseURL=http://127.0.0.1:8080", "", true, false, "http://127.0.0.1:8080"},
      {"?baseURL=http://[::1]:8080", "", true, false, "http://[::1]:8080"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.attrs);
    auto a = parseOptionalAttributes(secret(tc.attrs));
    if (!tc.wantErr.empty()) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().Message(), tc.wantErr);
      // A refused row has no value to read, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.error().Message();
    // The "?" and all after it must be gone from the secret.
    EXPECT_EQ(a->clientSecret, secret());
    EXPECT_EQ(a->ephemeral, tc.ephemeral);
    EXPECT_EQ(a->preauthorized, tc.preauthorized);
    EXPECT_EQ(a->baseURL, tc.baseURL);
  }
}

TEST_F(OAuthKeyTest, ExchangesTheSecretAndCreatesAKey) {
  auto r = resolveAuthKey(Background(), secret("?baseURL=" + base_), {"tag:a", "tag:b"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "qvkey-auth-new");
  const auto got = reqs();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/v2/oauth/token");
  EXPECT_EQ(got[0].header.Get("Content-Type"), "application/x-www-form-urlencoded");
  // Comparing the whole body pins the field order as well as the values. The secret appears
  // unescaped, so it may hold only characters that form encoding leaves alone.
  EXPECT_EQ(got[0].body, "client_id=yfaq-nqlbfs-vn&client_secret=" + secret() + "&grant_type=client_credentials");
  EXPECT_FALSE(got[0].header.Has("Authorization"));
  EXPECT_EQ(got[1].target, "/api/v2/corvnet/-/keys");
  EXPECT_EQ(got[1].header.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(got[1].header.Get("User-Agent"), "corvane-cli");
  // No ephemeral or preauthorized attribute was given, so this shows the defaults true and false,
  // with the tags in the caller's order.
  EXPECT_EQ(got[1].body,
            R"({"capabilities":{"devices":{"create":{"reusable":false,"ephemeral":true,"preauthorized":false,"tags":["tag:a","tag:b"]}}}})");
  // The token request's body is left out of this search because it is the one place where the
  // secret belongs.
  for (const auto& req : got) EXPECT_EQ(req.target.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(got[1].body.find("s3cr3t"), std::string::npos);
}

TEST_F(OAuthKeyTest, RefusedTokenIsAnErrorWithoutTheSecret) {
  // The fixture's server grants every token request, so a refusal needs a server of its own.
  auto bad = httpstub::Server::Start(netip::MustParseAddrPort("127.0.0.1:0"), [](const httpstub::Request&) {
    return httpstub::Reply{.status = 401, .reason = "Unauthorized", .body = R"({"error":"invalid_client"})"};
  });
  ASSERT_TRUE(bad.ok());
  auto r = resolveAuthKey(Background(), secret("?baseURL=http://" + (*bad)->Addr().String()), {"tag:a"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "oauth2: cannot fetch token: 401 Unauthorized (invalid_client)");
  // One request means that the refused token was neither asked for again nor followed by a key
  // request.
  EXPECT_EQ((*bad)->Requests(), 1);
}

}  // namespace
}  // namespace halvern::oauthkey
