#include "ipn/c2n/c2n.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipn/c2n/c2n_test_util.h"
#include "types/wire/codec.h"

namespace halvern::c2n {
namespace {

httpapi::Request c2nReq(std::string method, std::string path, std::string body = "") {
  httpapi::Request r;
  r.method = std::move(method);
  const size_t q = path.find('?');
  r.path = path.substr(0, q);
  if (q != std::string::npos) r.raw_query = path.substr(q + 1);
  r.content_length = static_cast<int64_t>(body.size());
  r.body = httpapi::StringBody(std::move(body));
  return r;
}

class C2NDispatch : public ::testing::Test {
 protected:
  void SetUp() override { RegisterCoreHandlers(); }
  httpapi::ResponseRecorder run(std::string method, std::string path, std::string body = "") {
    httpapi::ResponseRecorder w;
    Dispatch(b, w, c2nReq(std::move(method), std::move(path), std::move(body)));
    return w;
  }
  FakeC2NBackend b;
};

TEST_F(C2NDispatch, Table) {
  struct Case {
    std::string method, path, body;
    int code;
    std::string want;
  };
  const Case cases[] = {
      {"GET", "/echo", "", 200, ""},
      {"PUT", "/echo", "hello", 200, "hello"},
      {"POST", "/echo", "x", 200, "x"},
      {"GET", "/logtail/flush", "", 405, "bad method\n"},
      {"POST", "/logtail/flush", "", 500, "no log flusher wired up\n"},
      {"POST", "/nope", "", 400, "unknown c2n path\n"},
      {"POST", "/sockstats", "", 500, "no sockstatLogger\n"},
      {"GET", "/debug/pprof/heap", "", 404, "Unknown profile\n"},
      {"GET", "/debug/pprof/allocs?debug=1", "", 404, "Unknown profile\n"},
      {"GET", "/debug/logheap", "", 404, "Unknown profile\n"},
      {"GET", "/debug/health", "", 200, "null\n"},
      {"DELETE", "/debug/netmap", "", 405, "method not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httpapi::ResponseRecorder w = run(c.method, c.path, c.body);
    EXPECT_EQ(w.code(), c.code);
    EXPECT_EQ(w.body(), c.want);
  }
}

TEST_F(C2NDispatch, MethodlessHandlerAnswersEveryMethodAndDuplicateIsFatal) {
  EXPECT_TRUE(LookupC2N("/echo"));
  EXPECT_FALSE(LookupC2N("GET /echo"));
  EXPECT_DEATH(RegisterC2N("/echo", [](Backend&, httpapi::ResponseWriter&, const httpapi::Request&) {}),
               "c2n: duplicate handler for \"/echo\"");
  RegisterC2N("GET /c2ntest/only-get", [](Backend&, httpapi::ResponseWriter& w, const httpapi::Request&) {
    w.Write("got");
  });
  EXPECT_EQ(run("GET", "/c2ntest/only-get").body(), "got");
  EXPECT_EQ(run("POST", "/c2ntest/only-get").code(), 405);
}

TEST(C2NTimeout, HeaderTable) {
  EXPECT_EQ(handlerTimeout(""), 60 * kSecond);
  EXPECT_EQ(handlerTimeout("abc"), Duration(0));
  EXPECT_EQ(handlerTimeout("2s"), 2 * kSecond);
  EXPECT_EQ(handlerTimeout("1m30s"), 90 * kSecond);
}

TEST_F(C2NDispatch, ComponentLogging) {
  const Time now = b.clock->Now();
  httpapi::ResponseRecorder w = run("GET", "/debug/component-logging?component=magicsock");
  EXPECT_EQ(w.body(), "{}\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
  w = run("GET", "/debug/component-logging?component=magicsock&secs=30");
  w = run("GET", "/debug/component-logging?component=bogus&secs=5");
  EXPECT_EQ(w.body(), "{\"Error\":\"unknown component \\\"bogus\\\"\"}\n");
  MutexLock l(b.mu);
  ASSERT_EQ(b.componentCalls.size(), 3u);
  // Absent secs: a deadline in the past turns logging off.
  EXPECT_TRUE(b.componentCalls[0].second.Before(now));
  EXPECT_EQ(b.componentCalls[1].second, now.Add(30 * kSecond));
}

std::shared_ptr<const netmap::NetworkMap> mapWithPeers() {
  auto nm = std::make_shared<netmap::NetworkMap>();
  corvcfg::Node self;
  self.Name = "self.example.";
  nm->SelfNode = corvcfg::NodeView(std::make_shared<const corvcfg::Node>(self));
  nm->Peers.emplace();
  corvcfg::Node p;
  p.Name = "peer.example.";
  nm->Peers->push_back(corvcfg::NodeView(std::make_shared<const corvcfg::Node>(p)));
  nm->Domain = "example";
  return nm;
}

TEST_F(C2NDispatch, NetmapOmitFields) {
  b.nm = mapWithPeers();
  httpapi::ResponseRecorder w = run("POST", "/debug/netmap", R"({"omitFields":["Peers","NoSuchField"]})");
  ASSERT_EQ(w.code(), 200) << w.body();
  corvcfg::C2NDebugNetmapResponse res;
  ASSERT_FALSE(wire::Unmarshal(w.body(), &res));
  EXPECT_THAT(res.Current.str(), ::testing::HasSubstr("\"Peers\":null"));
  EXPECT_THAT(res.Current.str(), ::testing::HasSubstr("self.example."));
  EXPECT_TRUE(res.Candidate.empty());
  EXPECT_THAT(w.body(), ::testing::Not(::testing::HasSubstr("\"candidate\"")));
  // The node keeps its peers.
  ASSERT_TRUE(b.nm->Peers);
  EXPECT_EQ(b.nm->Peers->size(), 1u);
  EXPECT_THAT(b.Logs(), ::testing::Contains("c2n: /debug/netmap: unknown field \"NoSuchField\" in omitFields"));
  EXPECT_THAT(b.Logs(), ::testing::Contains("c2n: POST /debug/netmap received"));

  // GET omits nothing.
  w = run("GET", "/debug/netmap");
  EXPECT_THAT(w.body(), ::testing::HasSubstr("peer.example."));
}

TEST_F(C2NDispatch, NetmapCandidateAndErrors) {
  httpapi::ResponseRecorder w =
      run("POST", "/debug/netmap", R"({"candidate":{"Node":{"Name":"cand."},"Peers":[{"Name":"cp."}]},"omitFields":["Peers"]})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_THAT(w.body(), ::testing::HasSubstr("\"current\":null"));
  EXPECT_THAT(w.body(), ::testing::HasSubstr("cand."));
  EXPECT_THAT(w.body(), ::testing::Not(::testing::HasSubstr("cp.")));

  w = run("POST", "/debug/netmap", R"({"candidate":{"Peers":[]}})");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(), "failed to convert candidate MapResponse: MapResponse lacks Node\n");
  w = run("POST", "/debug/netmap", "{not json");
  EXPECT_EQ(w.code(), 400);
  EXPECT_THAT(w.body(), ::testing::StartsWith("failed to decode request body: "));
}

TEST(C2NNetmapFields, EveryNamedFieldIsKnown) {
  for (const char* f : {"Cached", "SelfNode", "AllCaps", "NodeKey", "MachineKey", "Peers", "DNS", "PacketFilter",
                        "PacketFilterRules", "SSHPolicy", "CollectServices", "ZUZUMap", "DisplayMessages",
                        "QKAEnabled", "QKAHead", "Domain", "DomainAuditLogID", "UserProfiles"}) {
    EXPECT_TRUE(isNetmapField(f)) << f;
  }
  EXPECT_FALSE(isNetmapField("peers"));
  netmap::NetworkMap nm = *mapWithPeers();
  EXPECT_TRUE(clearNetmapField(nm, "Domain"));
  EXPECT_TRUE(nm.Domain.empty());
}

TEST(C2NForm, ValuesFromQueryThenBody) {
  httpapi::Request r = c2nReq("POST", "/wol?mac=a&x=1&mac=b%3Ac", "mac=d+e&y=2");
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_THAT(formValues(r, "mac"), ::testing::ElementsAre("a", "b:c", "d e"));
  EXPECT_TRUE(formValues(c2nReq("GET", "/wol"), "mac").empty());
}

}  // namespace
}  // namespace halvern::c2n
