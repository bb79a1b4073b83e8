// The network, peer, profile and feature routes over the in-memory listener
// with the local API client's transport, and the dial bridge end to end.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/local/local.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapi_test_util.h"
#include "ipn/localapi/net_server_test_util.h"
#include "net/httpserve/httpserve.h"
#include "net/httpserve/stream_test_util.h"
#include "net/memnet/listener.h"
#include "net/netio/socket.h"
#include "platform/nstest/nstest.h"
#include "types/wire/codec.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::localapi {
namespace {

// The peer map holds a single node, so an id that parses but is absent gives 404, while 0, -3 and
// abc are refused with 400 as malformed. The table runs first, and the query check at the end of
// the test depends on its refused DNS request leaving no trace in the backend.
TEST(LocalAPINetworkRoutesTest, PeerLookupsPingsAndDNSTypes) {
  NetServer s;
  corvcfg::Node n;
  n.ID = corvcfg::NodeID(42);
  n.Name = "n42.";
  s.t.b->peers[42] = n;
  // The two disco sizes used in this test sit on either side of the limit: 65468 is refused in
  // this table, and 65467 is accepted further down.
  RunNetCases(s, {
                     {"GET", "/localapi/v0/peer-by-id?id=0", "", 400, "invalid 'id' parameter\n"},
                     {"GET", "/localapi/v0/peer-by-id?id=-3", "", 400, "invalid 'id' parameter\n"},
                     {"GET", "/localapi/v0/peer-by-id?id=abc", "", 400, "invalid 'id' parameter\n"},
                     {"GET", "/localapi/v0/peer-by-id?id=7", "", 404, "no peer with that NodeID\n"},
                     {"GET", "/localapi/v0/user-profile?id=7", "", 404, "no user with that UserID\n"},
                     {"POST", "/localapi/v0/ping?ip=100.64.0.2&type=peerapi&size=100", "", 400,
                      "'size' parameter is only supported with disco pings\n"},
                     {"POST", "/localapi/v0/ping?ip=100.64.0.2&type=disco&size=65468", "", 400,
                      "maximum value for 'size' is 65467\n"},
                     {"POST", "/localapi/v0/ping?ip=nope&type=disco", "", 400, "invalid IP\n"},
                     {"GET", "/localapi/v0/ping?ip=100.64.0.2&type=disco", "", 400, "want POST\n"},
                     {"GET", "/localapi/v0/dns-query?name=x.example&type=any", "", 400,
                      "unknown DNS message type: ANY\n"},
                 });
  NetAnswer peer = s.Do("GET", "/localapi/v0/peer-by-id?id=42");
  EXPECT_EQ(peer.status, 200);
  // The search text fixes the layout as well as the value: the answer is indented with tabs and
  // has a space after the colon. Other members of the node are left open.
  EXPECT_NE(peer.body.find("\t\"Name\": \"n42.\""), std::string::npos) << peer.body;

  NetAnswer ping = s.Do("POST", "/localapi/v0/ping?ip=100.64.0.2&type=disco&size=65467");
  EXPECT_EQ(ping.status, 200) << ping.body;
  // A status of 200 would not show that the size was passed on. The recorded call does, because
  // its text holds the address, the type and the parsed size.
  EXPECT_TRUE(Called(s.t.b->Calls(), "Ping(100.64.0.2, disco, 65467)"));
  // A failed ping operation is a JSON error.
  s.t.b->FailWith("Ping(100.64.0.3, peerapi, 0)", Error::New("no route"));
  // The parameters travel in a form body here, not in the query string. No size is given, so the
  // backend is called with 0, and the injected failure is keyed on exactly that call.
  NetAnswer failed = s.Do("POST", "/localapi/v0/ping", "ip=100.64.0.3&type=peerapi",
                          [] {
                            httpapi::Header h;
                            h.Set("Content-Type", "application/x-www-form-urlencoded");
                            return h;
                          }());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"no route\"}\n");

  // The bytes 1, 2, 3 come back as base64 in the JSON answer: they split into the six-bit groups
  // 0, 16, 8 and 3, which read AQID.
  s.t.b->dns_answer.response = {1, 2, 3};
  EXPECT_EQ(s.Do("GET", "/localapi/v0/dns-query?name=a.example&type=aaaa").status, 200);
  // The value decodes to " mx " with a space on each side, so this passes only if the type name is
  // trimmed and matched without regard to case.
  EXPECT_EQ(s.Do("GET", "/localapi/v0/dns-query?name=a.example&type=%20mx%20").status, 200);
  NetAnswer plain = s.Do("GET", "/localapi/v0/dns-query?name=a.example");
  EXPECT_EQ(plain.body, "{\"Bytes\":\"AQID\",\"Resolvers\":[]}\n");
  // These are the DNS record type numbers: 28 is AAAA, 15 is MX, and 1 is A, the type used when
  // the request names none. Comparing the whole list also proves that the refused ANY query never
  // reached the backend.
  const std::vector<std::pair<std::string, uint16_t>> want = {{"a.example", 28}, {"a.example", 15}, {"a.example", 1}};
  EXPECT_EQ(s.t.b->dns_queries, want);
}

// The backend has no netmap in this test, which is why several routes answer 503. The table's one
// valid expiry request feeds the check that follows it.
TEST(LocalAPINetworkRoutesTest, SmallRoutesAnswerTheirFixedForms) {
  NetServer s;
  RunNetCases(s, {
                     {"GET", "/localapi/v0/update/check", "", 200, "{\"RunningLatest\":true}\n"},
                     {"POST", "/localapi/v0/update/check", "", 405, "only GET allowed\n"},
                     {"GET", "/localapi/v0/cert-domains", "", 200, "null\n"},
                     {"GET", "/localapi/v0/appc-route-info", "", 200, "{}\n"},
                     {"PUT", "/localapi/v0/suggest-exit-node", "", 405, "want POST\n"},
                     {"POST", "/localapi/v0/set-expiry-sooner", "", 400,
                      "missing 'expiry' parameter, a unix timestamp\n"},
                     {"POST", "/localapi/v0/set-expiry-sooner?expiry=soon", "", 400,
                      "can't parse expiry time, expects a unix timestamp\n"},
                     {"POST", "/localapi/v0/set-expiry-sooner?expiry=1700000000", "", 200, "done\n"},
                     {"POST", "/localapi/v0/shutdown", "", 403, "shutdown access denied by policy\n"},
                     {"GET", "/localapi/v0/shutdown", "", 405, "only POST allowed\n"},
                     {"GET", "/localapi/v0/dns-config", "", 503, "no netmap\n"},
                     {"GET", "/localapi/v0/services", "", 503, "no netmap\n"},
                     {"GET", "/localapi/v0/zuzumap", "", 200, "null\n"},
                     {"GET", "/localapi/v0/dns-osconfig", "", 500, "getting OS base config is not supported\n"},
                     {"POST", "/localapi/v0/query-feature?feature=serve", "", 503, "no netmap\n"},
                     {"POST", "/localapi/v0/query-feature", "", 500, "missing feature\n"},
                     {"POST", "/localapi/v0/handle-push-message", "[1]", 400,
                      "failed to decode JSON body: json: cannot unmarshal array into value of type object\n"},
                     {"POST", "/localapi/v0/handle-push-message", "{\"a\":1}", 204, ""},
                     {"POST", "/localapi/v0/set-gui-visible", "{\"IsVisible\":true}", 200, ""},
                     {"POST", "/localapi/v0/set-use-exit-node-enabled?enabled=maybe", "", 400,
                      "invalid 'enabled' parameter\n"},
                 });
  // A single entry shows that the requests with a missing or unreadable expiry were turned away
  // before the backend was called. The parameter counts whole seconds since the Unix epoch.
  EXPECT_EQ(s.t.b->expiries, std::vector<Time>{Time::Unix(1700000000, 0)});
  NetAnswer upd = s.Do("GET", "/localapi/v0/update/check");
  // The route sends JSON without declaring a content type. Has is used because Get alone could not
  // tell an absent header from an empty one.
  EXPECT_FALSE(upd.header.Has("Content-Type")) << upd.header.Get("Content-Type");
  // The failure is injected only after the table has run, since the table expects an expiry
  // request to succeed. The backend's own text becomes the body, with a newline added.
  s.t.b->FailWith("SetExpirySooner", Error::New("not running"));
  EXPECT_EQ(s.Do("POST", "/localapi/v0/set-expiry-sooner?expiry=1").body, "not running\n");
}

// The path after "profiles/" selects the target: nothing means the collection, "current" the
// active profile, and other text a profile ID. Each of the three accepts its own set of methods,
// which the 405 texts spell out.
TEST(LocalAPINetworkRoutesTest, ProfilesMatrix) {
  NetServer s;
  ipn::LoginProfile work;
  work.ID = "a1";
  work.Name = "work";
  s.t.b->profiles = {work};
  s.t.b->current_profile = work;
  // Deleting an unknown profile succeeds with 204, while reading the same ID gives 404. The text
  // %zz is not a valid percent escape, so it fails before any lookup. The checks after the table
  // still expect a1 to be current.
  RunNetCases(s, {
                     {"DELETE", "/localapi/v0/profiles/current", "", 405, "use GET\n"},
                     {"PUT", "/localapi/v0/profiles/a1", "", 405, "use POST or DELETE\n"},
                     {"DELETE", "/localapi/v0/profiles/ffff", "", 204, ""},
                     {"GET", "/localapi/v0/profiles/ffff", "", 404, "Profile not found\n"},
                     {"PATCH", "/localapi/v0/profiles/", "", 405, "use GET or PUT\n"},
                     {"GET", "/localapi/v0/profiles/%zz", "", 400, "bad profile ID\n"},
                     {"POST", "/localapi/v0/profiles/a1", "", 204, ""},
                     {"PUT", "/localapi/v0/profiles/", "", 201, ""},
                 });
  NetAnswer cur = s.Do("GET", "/localapi/v0/profiles/current");
  EXPECT_EQ(cur.status, 200);
  // Only the start of the object is compared, so the profile's remaining members may change
  // without breaking this test. Unlike the peer answer, this one is compact JSON without
  // indentation.
  EXPECT_TRUE(cur.body.starts_with("{\"ID\":\"a1\",\"Name\":\"work\"")) << cur.body;
  EXPECT_TRUE(s.Do("GET", "/localapi/v0/profiles/").body.starts_with("[{\"ID\":\"a1\"")) << cur.body;
  // The key includes the argument, so the failure belongs to switching to a1. It is set after the
  // table, where the same request has to succeed.
  s.t.b->FailWith("SwitchProfile(a1)", Error::New("locked"));
  EXPECT_EQ(s.Do("POST", "/localapi/v0/profiles/a1").body, "locked\n");
}

// With both permissions off, each route must answer 403 before it looks at the rest of the
// request. The dial case shows the order: it has no upgrade headers, yet the answer is about
// access.
TEST(LocalAPINetworkRoutesTest, PermissionRefusals) {
  NetServer s;
  s.t.h.PermitRead = false;
  s.t.h.PermitWrite = false;
  RunNetCases(s, {
                     {"POST", "/localapi/v0/dial", "", 403, "dial access denied\n"},
                     {"POST", "/localapi/v0/ping?ip=100.64.0.2&type=disco", "", 403, "access denied\n"},
                     {"POST", "/localapi/v0/upload-client-metrics", "[]", 403, "access denied\n"},
                     {"GET", "/localapi/v0/peer-by-id?id=1", "", 403, "peer-by-id access denied\n"},
                     {"GET", "/localapi/v0/cert-domains", "", 403, "cert-domains access denied\n"},
                     {"GET", "/localapi/v0/profiles/", "", 403, "profiles access denied\n"},
                     {"GET", "/localapi/v0/dns-query?name=a", "", 403, "dns-query access denied\n"},
                     {"POST", "/localapi/v0/shutdown", "", 403, "shutdown access denied\n"},
                     {"POST", "/localapi/v0/set-dns", "", 403, "access denied\n"},
                 });
  // Read permission alone does not open the dial route, so the refusal must stay the same.
  s.t.h.PermitRead = true;
  RunNetCases(s, {{"POST", "/localapi/v0/dial", "", 403, "dial access denied\n"}});
  // Names are given as routes are registered, without the "/localapi/v0/" prefix. The slash in
  // "profiles/" is part of the name.
  for (const char* route : {"dial", "ping", "upload-client-metrics", "peer-by-id", "profiles/", "dns-query"}) {
    EXPECT_FALSE(IsForwardable(route)) << route;
  }
}

TEST(LocalAPINetworkRoutesTest, MetricUploads) {
  NetServer s;
  const std::string name = "localapi_test_upload_" + std::to_string(getpid());
  // Both entries name the same metric. The first creates it with 2 and the second adds 3, which
  // makes 5. The second entry's different type is not an error, since the metric exists by then.
  NetAnswer a = s.Do("POST", "/localapi/v0/upload-client-metrics",
                     "[{\"name\":\"" + name + "\",\"type\":\"counter\",\"value\":2},"
                     "{\"name\":\"" + name + "\",\"type\":\"gauge\",\"op\":\"add\",\"value\":3}]");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{}\n");
  // Looks the metric up in the process-wide list rather than through the API. The result -1 stands
  // for a name that is not registered, and no check here expects that value.
  auto value_of = [](const std::string& n) -> int64_t {
    for (clientmetric::Metric* m : *clientmetric::Metrics()) {
      if (m->Name() == n) return m->Value();
    }
    return -1;
  };
  EXPECT_EQ(value_of(name), 5);
  // Entries are applied one at a time and are not rolled back. The set to 10 takes effect before
  // the unknown op of the second entry turns the whole answer into a 400. Neither entry gives a
  // type, as the metric already exists.
  NetAnswer sub = s.Do("POST", "/localapi/v0/upload-client-metrics",
                       "[{\"name\":\"" + name + "\",\"value\":10,\"op\":\"set\"},"
                       "{\"name\":\"" + name + "\",\"value\":1,\"op\":\"sub\"}]");
  EXPECT_EQ(sub.status, 400);
  EXPECT_EQ(sub.body, "Unknown metric op sub\n");
  // The value 10 proves the partial effect: 5 would mean the upload was dropped as a whole, and 9
  // that the subtraction was carried out.
  EXPECT_EQ(value_of(name), 10);

  // The first case uses the name of a metric that was not created by an upload. Such a name is
  // refused, so callers cannot change the daemon's own counters.
  RunNetCases(s, {
                     {"POST", "/localapi/v0/upload-client-metrics",
                      "[{\"name\":\"localapi_invalid_requests\",\"type\":\"counter\",\"value\":1}]", 400,
                      "Already have a metric named localapi_invalid_requests\n"},
                     {"POST", "/localapi/v0/upload-client-metrics",
                      "[{\"name\":\"x_" + std::to_string(getpid()) + "\",\"type\":\"histogram\",\"value\":1}]", 400,
                      "Unknown metric type histogram\n"},
                     {"POST", "/localapi/v0/upload-client-metrics", "{", 400, "invalid JSON body\n"},
                     {"GET", "/localapi/v0/upload-client-metrics", "", 405, "unsupported method\n"},
                 });
  NetAnswer bad = s.Do("POST", "/localapi/v0/upload-client-metrics",
                       "[{\"name\":\"bad name!\",\"type\":\"counter\",\"value\":1}]");
  EXPECT_EQ(bad.status, 400);

  // The table is bounded; earlier uploads of this process count too.
  std::string many = "[";
  // Sends 1000 new names in one request. The test relies only on the bound being reached within
  // that number, not on its exact value.
  for (int i = 0; i < 1000; i++) {
    if (i > 0) many += ",";
    many += "{\"name\":\"localapi_test_many_" + std::to_string(i) + "\",\"type\":\"gauge\",\"value\":1}";
  }
  many += "]";
  NetAnswer full = s.Do("POST", "/localapi/v0/upload-client-metrics", many);
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.body, "too many uploaded metrics\n");
  // A full table refuses new names only. The metric created at the start of the test can still be
  // updated, so this upload succeeds.
  EXPECT_EQ(s.Do("POST", "/localapi/v0/upload-client-metrics",
                 "[{\"name\":\"" + name + "\",\"type\":\"counter\",\"value\":1}]")
                .status,
            200);
}

// Builds the headers of a dial request. An empty port leaves Dial-Port out altogether, which is
// how the missing-header answer is reached. The host is an IPv6 address, so joining it with a port
// needs brackets.
httpapi::Header DialHeader(const std::string& connection, const std::string& port) {
  httpapi::Header h;
  h.Set("Connection", connection);
  h.Set("Upgrade", "qv-dial");
  h.Set("Dial-Host", "fd7a:115c:a1e0::5");
  if (!port.empty()) h.Set("Dial-Port", port);
  return h;
}

TEST(LocalAPINetworkRoutesTest, DialHeadersAndPlans) {
  NetServer s;
  std::vector<std::string> planned;
  // Records what the route asks for and returns a plan whose flag is false, meaning that the
  // caller has to dial the address itself.
  s.t.b->dial_plan_fn = [&](const Context&, const std::string& network,
                            const std::string& address) -> Result<Backend::DialPlan> {
    planned.push_back(network + " " + address);
    return Backend::DialPlan{netip::MustParseAddrPort("[2001:db8::1]:22"), false};
  };
  // The Connection token is matched by case: "Upgrade" is refused here, while the lower-case form
  // passes below, even as one item of a comma-separated list.
  NetAnswer capital = s.Do("POST", "/localapi/v0/dial", "", DialHeader("Upgrade", "22"));
  EXPECT_EQ(capital.status, 400);
  EXPECT_EQ(capital.body, "bad qv-dial upgrade\n");
  NetAnswer missing = s.Do("POST", "/localapi/v0/dial", "", DialHeader("keep-alive, upgrade", ""));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "missing Dial-Host or Dial-Port header\n");
  NetAnswer off_mesh = s.Do("POST", "/localapi/v0/dial", "", DialHeader("keep-alive, upgrade", "22"));
  // A self-dial plan is answered with an ordinary 200 and the resolved address in headers. No
  // connection is taken over, unlike the 101 of a bridged dial.
  EXPECT_EQ(off_mesh.status, 200);
  EXPECT_EQ(off_mesh.header.Get("Dial-Self"), "true");
  EXPECT_EQ(off_mesh.header.Get("Dial-Addr"), "[2001:db8::1]:22");
  // The single entry shows that the two refused requests never asked for a plan, and that host 5
  // with port 22 was joined as "[fd7a:115c:a1e0::5]:22".
  EXPECT_EQ(planned, std::vector<std::string>{"tcp [fd7a:115c:a1e0::5]:22"});

  s.t.b->dial_plan_fn = [](const Context&, const std::string&, const std::string&) -> Result<Backend::DialPlan> {
    return Errorf("no such host");
  };
  NetAnswer unresolved = s.Do("POST", "/localapi/v0/dial", "", DialHeader("upgrade", "22"));
  EXPECT_EQ(unresolved.status, 502);
  EXPECT_EQ(unresolved.body, "resolve failure: no such host\n");
  EXPECT_EQ(s.Do("GET", "/localapi/v0/dial").status, 405);
}

// Tries up to 500 times with 10 ms between attempts, so it waits about five seconds plus the time
// spent connecting. A successful probe connection is dropped at once.
bool NetAccepting(uint16_t port) {
  for (int i = 0; i < 500; i++) {
    if (netio::DialTCP(Background(), netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port)).ok()) return true;
    usleep(10000);
  }
  return false;
}

std::string Sha256Hex(std::string_view data) {
  uint8_t sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), sum);
  std::string hex;
  // Two digits per byte keep leading zeros, so 10 becomes "0a" and the result is always 64
  // characters long.
  for (uint8_t b : sum) hex += Sprintf("%02x", b);
  return hex;
}

// A TCP echo server (socat) that the bridge dials through the fake.
class DialBridgeTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the bodies can rely on
  // a live echo server and on both hooks being set.
  void SetUp() override {
    const std::string why = nstest::Unavailable({"socat"});
    if (!why.empty()) GTEST_SKIP() << why;
    port_ = nstest::FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    // The fork option gives each connection its own child running cat. Without it the probe in
    // NetAccepting would use up the listener before the bridge could dial.
    auto proc = nstest::Process::Start(
        {"socat", Sprintf("TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork", port_), "EXEC:cat"});
    ASSERT_TRUE(proc.ok()) << proc.error().Message();
    echo_ = std::move(*proc);
    ASSERT_TRUE(NetAccepting(port_));
    // The flag is true, so the daemon dials on the caller's behalf through user_dial_fn. The
    // planned address is never contacted, because that hook ignores it and connects to the echo
    // port.
    s_.t.b->dial_plan_fn = [](const Context&, const std::string&, const std::string&) -> Result<Backend::DialPlan> {
      return Backend::DialPlan{netip::MustParseAddrPort("100.64.0.9:7"), true};
    };
    s_.t.b->user_dial_fn = [this](const Context& ctx, const std::string&,
                                  const std::string&) -> Result<std::shared_ptr<netio::Conn>> {
      Result<std::shared_ptr<netio::Conn>> c =
          netio::DialTCP(ctx, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port_));
      if (c.ok()) {
        // The hook can run on a server thread while the test calls Dialed, so the pointer is
        // shared under the mutex. The test and the bridge then hold the same connection object.
        std::lock_guard lk(mu_);
        dialed_ = *c;
      }
      return c;
    };
  }

  // Returns null until a dial has succeeded, so callers check the result before using it.
  std::shared_ptr<netio::Conn> Dialed() {
    std::lock_guard lk(mu_);
    return dialed_;
  }

  NetServer s_;
  uint16_t port_ = 0;
  nstest::Process echo_;
  std::mutex mu_;
  std::shared_ptr<netio::Conn> dialed_;
};

TEST_F(DialBridgeTest, TenMiBEachWayThroughTheClientTransport) {
  Result<httpclient::Request> req = httpclient::NewRequest(Background(), "POST", "http://local-corvaned.sock/localapi/v0/dial");
  ASSERT_TRUE(req.ok());
  req->header = DialHeader("upgrade", "7");
  Result<httpclient::Response> res = s_.lc.DoLocalRequest(std::move(*req));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->status_code, 101);
  ASSERT_TRUE(res->upgraded);
  EXPECT_EQ(res->header.Get("Upgrade"), "qv-dial");
  std::shared_ptr<netio::Conn> c = res->upgraded;

  std::string payload(10 << 20, '\0');
  // A varied but repeatable pattern. A lost, doubled or swapped chunk changes the digest, which a
  // run of equal bytes could hide as long as the length matched.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Sending needs its own thread because the echo comes back while data is still going out. If
  // nobody read it, the buffers in both directions would fill and the transfer would stall before
  // 10 MiB.
  std::thread writer([&] {
    size_t off = 0;
    while (off < payload.size()) {
      Result<size_t> n = c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()) + off,
                                                           std::min<size_t>(64 << 10, payload.size() - off)));
      if (!n.ok()) return;
      // A write may accept fewer bytes than offered, so the offset moves by the count returned.
      off += *n;
    }
  });
  // Bytes that arrived together with the response head were already taken off the connection. They
  // come first in the stream and would be missing if reading started at the socket.
  std::string got = res->upgraded_buffered;
  uint8_t buf[64 << 10];
  // The loop stops by count, since neither side closes at this point and waiting for the end of
  // the stream would block.
  while (got.size() < payload.size()) {
    Result<size_t> n = c->Read(buf);
    if (!n.ok()) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  // The thread must be joined before the connection is closed and before any assertion can return,
  // because destroying a running std::thread ends the process.
  writer.join();
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_EQ(Sha256Hex(got), Sha256Hex(payload));

  // Closing the client's side ends both copies: the dialed connection is
  // closed by the bridge.
  (void)c->Close();
  std::shared_ptr<netio::Conn> out = Dialed();
  ASSERT_TRUE(out);
  bool closed = false;
  // Polls for up to about five seconds, 1000 tries with 5 ms between them. The object is shared
  // with the bridge, so the bridge's close shows up here as a failed write.
  for (int i = 0; i < 1000 && !closed; i++) {
    closed = !out->Write(std::string_view("x")).ok();
    if (!closed) usleep(5000);
  }
  EXPECT_TRUE(closed);
}

TEST_F(DialBridgeTest, BytesAfterTheHeadArriveFirstAndTheFarSideClosingEndsTheBridge) {
  httpserve::RawClient c = s_.Raw();
  // Content-Length 0 ends the request at the blank line, so "early bytes|" is not a body but the
  // first data of the stream. It is sent together with the head, and the server may have read it
  // before the upgrade.
  ASSERT_TRUE(c.Send(
      "POST /localapi/v0/dial HTTP/1.1\r\nHost: local-corvaned.sock\r\nConnection: upgrade\r\nUpgrade: qv-dial\r\n"
      "Dial-Host: 100.64.0.9\r\nDial-Port: 7\r\nContent-Length: 0\r\n\r\nearly bytes|"));
  const std::string head = c.ReadHead();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  ASSERT_TRUE(c.Send("late bytes"));
  // The count is 12 bytes for "early bytes|" plus 10 for "late bytes". Receiving them in this
  // order shows that buffered data was forwarded ahead of later reads.
  EXPECT_EQ(c.ReadN(22), "early bytes|late bytes");

  // The far side going away ends the bridge, which closes the client's
  // connection.
  std::shared_ptr<netio::Conn> out = Dialed();
  ASSERT_TRUE(out);
  (void)out->CloseWrite();
  uint8_t b[16];
  bool ended = false;
  // Closing the write side ends the input of cat, which then exits. Leftover data only uses up
  // some of the 100 reads; the loop waits for the read that fails.
  for (int i = 0; i < 100 && !ended; i++) ended = !c.conn().Read(b).ok();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace halvern::localapi
