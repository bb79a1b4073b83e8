// The public API client against an httpstub server.
#include "client/corvane/corvane.h"

#include <gtest/gtest.h>

#include <mutex>

#include "client/local/local.h"
#include "net/httpstub/httpstub.h"

namespace halvern::corvane {
namespace {

// Checks what the API client puts on the wire and how it turns answers into results or errors. The
// stub server's callback records a request under mu_ and returns a copy of reply_, so a test
// scripts the answer with answer(), makes its call, then reads the request back with last(). The
// URL test needs no server traffic, and the last test swaps in its own HTTP function. SetUp turns
// the process-wide acknowledgement flag on again for every test, because the last one leaves it
// false.
class CorvaneClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    I_Acknowledge_This_API_Is_Unstable = true;
    // Port 0 lets the system pick a free port; the base URL below takes the real one from Addr().
    auto s = httpstub::Server::Start(netip::MustParseAddrPort("127.0.0.1:0"), [this](const httpstub::Request& r) {
      std::lock_guard l(mu_);
      reqs_.push_back(r);
      return reply_;
    });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv_ = std::move(*s);
    client_.Corvnet = "-";
    client_.BaseURL = "http://" + srv_->Addr().String();
    client_.UserAgent = "corvane-cli";
  }
  void answer(httpstub::Reply r) {
    std::lock_guard l(mu_);
    reply_ = std::move(r);
  }
  httpstub::Request last() {
    std::lock_guard l(mu_);
    return reqs_.empty() ? httpstub::Request{} : reqs_.back();
  }

  std::mutex mu_;
  std::vector<httpstub::Request> reqs_;
  httpstub::Reply reply_{.body = R"({"id":"k1","key":"qvkey-secret","created":"2026-01-02T03:04:05Z"})"};
  // Declared after mu_, reqs_ and reply_, so it is destroyed before them: its callback uses all
  // three through this.
  std::unique_ptr<httpstub::Server> srv_;
  Client client_;
};

TEST_F(CorvaneClientTest, ExpiryAndTagsInTheKeyRequest) {
  // An empty wantErr means success. The expiry is cut to whole seconds: 1500 ms is sent as 1,
  // while 500 ms would become 0 and is refused. Exactly zero is allowed and leaves expirySeconds
  // out.
  struct Case {
    Duration expiry;
    std::vector<std::string> tags;
    std::string wantErr;
    std::string wantBody;
  } cases[] = {
      {std::chrono::milliseconds(1500), {"tag:a"}, "",
       R"({"capabilities":{"devices":{"create":{"reusable":false,"ephemeral":true,"preauthorized":false,"tags":["tag:a"]}}},"expirySeconds":1})"},
      {std::chrono::milliseconds(500), {}, "non-zero expiry must be at least one second", ""},
      {-std::chrono::seconds(2), {}, "expiry must be positive", ""},
      {Duration::zero(), {}, "",
       R"({"capabilities":{"devices":{"create":{"reusable":false,"ephemeral":true,"preauthorized":false}}}})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.wantBody + tc.wantErr);
    // An unchanged count shows that a bad expiry is refused before anything is sent.
    const int before = srv_->Requests();
    KeyCapabilities caps;
    caps.Devices.Create.Ephemeral = true;
    caps.Devices.Create.Tags = tc.tags;  // an empty list as well as a missing one is left out
    auto r = client_.CreateKeyWithExpiry(Background(), caps, tc.expiry);
    if (!tc.wantErr.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), tc.wantErr);
      EXPECT_EQ(srv_->Requests(), before);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->secret, "qvkey-secret");
    EXPECT_EQ(r->key.ID, "k1");
    const httpstub::Request got = last();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/api/v2/corvnet/-/keys");
    EXPECT_EQ(got.body, tc.wantBody);
    EXPECT_EQ(got.header.Get("User-Agent"), "corvane-cli");
  }
}

TEST_F(CorvaneClientTest, ErrorAnswers) {
  // The body claims 400 but the HTTP status 403 wins, both in the text and in the record found by
  // As.
  answer({.status = 403, .reason = "Forbidden", .body = R"({"status":400,"message":"no such \"tag\""})"});
  auto r = client_.CreateKeyWithExpiry(Background(), {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), R"(Status: 403, Message: "no such \"tag\"")");
  const auto* er = As<ErrResponseError>(r.error());
  ASSERT_NE(er, nullptr);
  EXPECT_EQ(er->response().Status, 403);

  // A body that is not JSON is quoted in the error, which also wraps the decoder's own error.
  answer({.status = 500, .reason = "Internal Server Error", .body = "oops <html>"});
  r = client_.CreateKeyWithExpiry(Background(), {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with(R"(json.Unmarshal "oops <html>": )")) << r.error().Message();
  EXPECT_FALSE(r.error().Unwrap().empty());
}

TEST_F(CorvaneClientTest, ResponseSizeLimit) {
  // Both sides of the limit: 10485760 bytes pass, one more fails. The filler need not be JSON, as
  // sendRequest returns the raw body.
  for (size_t n : {kMaxResponseSize, kMaxResponseSize + 1}) {
    answer({.body = std::string(n, 'x')});
    auto req = httpclient::NewRequest(Background(), "GET", client_.BuildURL({std::string("x")}));
    ASSERT_TRUE(req.ok());
    auto a = client_.sendRequest(std::move(*req));
    if (n == kMaxResponseSize) {
      ASSERT_TRUE(a.ok()) << a.error().Message();
      EXPECT_EQ(a->body.size(), n);
    } else {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().Message(), "API response too large");
    }
  }
}

TEST_F(CorvaneClientTest, BuildURLEscapesAndTakesATrailingQuery) {
  Client c{.BaseURL = "https://api.example"};
  EXPECT_EQ(c.BuildURL({std::string("a/b"), int64_t{7}}), "https://api.example/api/v2/a%2Fb/7");
  // Pairs come out in key order, so a precedes z; the space turns into + and the ampersand into
  // %26.
  EXPECT_EQ(c.BuildURL({std::string("keys"), Values{{"z", {"1 2"}}, {"a", {"&"}}}}),
            "https://api.example/api/v2/keys?a=%26&z=1+2");
  // A query anywhere else is text, escaped as one segment.
  EXPECT_EQ(c.BuildURL({Values{{"a", {"b"}}}, std::string("x")}), "https://api.example/api/v2/map%5Ba:%5Bb%5D%5D/x");
  // A ".." element is resolved as a path step, not escaped: /api/v2/../x becomes /api/x.
  EXPECT_EQ(c.BuildURL({std::string(".."), std::string("x")}), "https://api.example/api/x");
  c.Corvnet = "-";
  EXPECT_EQ(c.BuildCorvnetURL({std::string("keys")}), "https://api.example/api/v2/corvnet/-/keys");
  EXPECT_EQ(Client{}.BuildURL({}), DefaultBaseURL() + "/api/v2");
}

TEST_F(CorvaneClientTest, NoUserAgentWhenEmptyAndRefusedUnacknowledged) {
  client_.UserAgent.clear();
  // The marker tells a function that was never called from one called without the header, which
  // stores "".
  std::string ua = "unset";
  client_.HTTP = [&](httpclient::Request req) -> Result<httpclient::Response> {
    ua = req.header.Has("User-Agent") ? req.header.Get("User-Agent") : "";
    return Error::New("not sent");
  };
  auto req = httpclient::NewRequest(Background(), "GET", client_.BuildURL({}));
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(client_.Do(std::move(*req)).error().Message(), "not sent");
  EXPECT_EQ(ua, "");

  I_Acknowledge_This_API_Is_Unstable = false;
  ua = "unset";
  req = httpclient::NewRequest(Background(), "GET", client_.BuildURL({}));
  EXPECT_EQ(client_.Do(std::move(*req)).error().Message(),
            "use of Client without setting I_Acknowledge_This_API_Is_Unstable");
  // Still the marker, so Do refused before reaching the HTTP function.
  EXPECT_EQ(ua, "unset");
  EXPECT_TRUE(ErrPeerNotFound() == local::ErrPeerNotFound());
}

}  // namespace
}  // namespace halvern::corvane
