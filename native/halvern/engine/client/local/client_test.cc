// The client's operations and error mapping against the real local API
// handler over the in-memory network.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/local/local.h"
#include "client/local/local_internal.h"
#include "client/local/local_test_util.h"
#include "ipn/localapi/backend.h"
#include "net/httpclient/transport.h"
#include "types/apitype/apitype.h"
#include "types/wire/codec.h"

namespace halvern::local {
namespace {

// Answers every stand-in route with one status and body.
void AnswerWith(ClientHarness& t, int code, std::string body, std::string content_type = "application/json") {
  // The route runs after this function has returned, so it holds copies of the status and texts,
  // not references.
  t.b->route = [=](httpapi::ResponseWriter& w, const httpapi::Request&) {
    w.Header().Set("Content-Type", content_type);
    w.WriteHeader(code);
    w.Write(body);
  };
}

TEST(LocalClientTest, ErrorsAsTheUserSeesThem) {
  // A null script leaves the harness's backend as it is. The want text is compared in full, while
  // want_status is looked up separately, since some failures carry a status in their text but no
  // httpStatusError.
  struct Case {
    std::string name;
    std::function<void(ClientHarness&)> script;
    std::function<Error(Client&)> call;
    std::string want;
    int want_status;  // of an httpStatusError; 0: none
  };
  const Case cases[] = {
      {"whois of an unknown address",
       nullptr,
       [](Client& c) { return c.WhoIs(Background(), "100.64.0.9").error(); },
       "peer not found", 0},
      {"whois with a bad address",
       nullptr,
       [](Client& c) { return c.WhoIs(Background(), "not-an-ip").error(); },
       "400 Bad Request: invalid 'addr' parameter", 400},
      {"a JSON error body gives its member alone",
       [](ClientHarness& t) { t.b->FailWith("SetServeConfig", Error::New("boom")); },
       [](Client& c) {
         // The text has two layers: the answer's JSON member is "updating config: boom", and the
         // client puts "sending serve config: " before it. The 500 is still found through that
         // wrapper.
         ipn::ServeConfig sc;
         return c.SetServeConfig(Background(), &sc);
       },
       "sending serve config: updating config: boom", 500},
      {"a plain one-word 500",
       [](ClientHarness& t) { t.b->FailWith("Start", Error::New("boom")); },
       [](Client& c) { return c.Start(Background(), ipn::Options{}); },
       "500 Internal Server Error: boom", 500},
      {"WriteErrorJSON's member alone",
       [](ClientHarness& t) {
         // Here the text has no status line because the body's error member replaces it, yet the
         // error still records the 500.
         t.b->route = [](httpapi::ResponseWriter& w, const httpapi::Request&) {
           localapi::WriteErrorJSON(w, Error::New("resolver gone"));
         };
       },
       [](Client& c) { return c.DNSConfig(Background()).error(); },
       "resolver gone", 500},
      {"a result's \"Error\" member",
       [](ClientHarness& t) { AnswerWith(t, 400, R"({"Error":"bad exit node"})"); },
       [](Client& c) { return c.CheckUpdate(Background()).error(); },
       "bad exit node", 400},
      {"an empty JSON member falls back to the status line",
       [](ClientHarness& t) { AnswerWith(t, 502, "{\"error\":\"\"}\n"); },
       [](Client& c) { return c.CheckUpdate(Background()).error(); },
       "502 Bad Gateway: {\"error\":\"\"}", 502},
      {"a body that does not decode",
       [](ClientHarness& t) { AnswerWith(t, 200, R"({"RunningLatest":"yes"})"); },
       [](Client& c) { return c.CheckUpdate(Background()).error(); },
       "failed to unmarshal JSON into corvcfg.ClientVersion: json: cannot unmarshal string into field "
       "ClientVersion.RunningLatest of type bool",
       0},
      {"ping failures are wrapped",
       [](ClientHarness& t) { AnswerWith(t, 500, "pong lost\n", "text/plain"); },
       [](Client& c) { return c.Ping(Background(), netip::MustParseAddr("100.64.0.2"), corvcfg::PingDisco).error(); },
       "error 500 Internal Server Error: pong lost: ", 500},
      {"debug action failures are wrapped",
       [](ClientHarness& t) { AnswerWith(t, 400, "unknown action\n", "text/plain"); },
       [](Client& c) { return c.DebugAction(Background(), "nope"); },
       "error 400 Bad Request: unknown action: ", 400},
      {"a waiting file that is not there",
       [](ClientHarness& t) { AnswerWith(t, 404, "no such file\n", "text/plain"); },
       [](Client& c) { return c.GetWaitingFile(Background(), "gone.txt").error(); },
       "HTTP 404 Not Found: no such file\n", 0},
      {"a refused push keeps the body as received",
       [](ClientHarness& t) { AnswerWith(t, 500, "disk full\n", "text/plain"); },
       [](Client& c) {
         // The declared size 2 matches "hi". Unlike the ping and debug cases, this failure keeps
         // the body's trailing newline and carries no httpStatusError, hence the 0.
         return c.PushFile(Background(), "nABC", 2, "f", httpapi::StringBody("hi"));
       },
       "500 Internal Server Error: disk full\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per case keeps one case's route or injected failure from reaching the next.
    ClientHarness t;
    // Calling an empty std::function throws, so the cases with a null script must skip this.
    if (c.script) c.script(t);
    Error err = c.call(t.lc);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    // As searches wrapped errors too, so a prefix added by an operation does not hide the status.
    const auto* se = As<httpStatusError>(err);
    EXPECT_EQ(se != nullptr ? se->HTTPStatus : 0, c.want_status);
  }
  ClientHarness t;
  // Compares identity as well as text, because callers test for this error with Is.
  EXPECT_TRUE(Is(t.lc.WhoIs(Background(), "100.64.0.9").error(), ErrPeerNotFound()));
  // The status is 200, so the failure comes from decoding the cut-off JSON. The decoder's own
  // words follow the prefix and are not pinned here.
  AnswerWith(t, 200, "{");
  EXPECT_TRUE(t.lc.CurrentZUZUMap(Background()).error().Message().starts_with("invalid zuzu map json: "));
}

TEST(LocalClientTest, AccessDeniedAndPreconditionsFailed) {
  {
    ClientHarness t;
    // With reading forbidden the handler refuses the request, and the client must turn that
    // refusal into its own AccessDeniedError type.
    t.h.PermitRead = false;
    Error err = t.lc.Status(Background()).error();
    const auto* ad = As<AccessDeniedError>(err);
    ASSERT_NE(ad, nullptr) << err.Message();
    EXPECT_EQ(err.Message(), "Access denied: status access denied");
    // The wrapped error holds the handler's bare text; "Access denied: " belongs to the outer one.
    EXPECT_EQ(ad->Unwrap().at(0).Message(), "status access denied");
    // Raw operations map it too.
    Error werr = t.lc.WatchIPNBus(Background(), 0).error();
    // A watch leaves its answer open as a stream, so it does not go through the same path as
    // Status, but callers must see the same error type.
    EXPECT_NE(As<AccessDeniedError>(werr), nullptr) << werr.Message();
    EXPECT_EQ(werr.Message(), "Access denied: watch ipn bus access denied");
  }
  {
    ClientHarness t;
    ipn::ServeConfig sc;
    // This tag goes out as If-Match. It does not match the backend's current tag, so the write is
    // refused and nothing is stored.
    sc.ETag = "stale";
    Error err = t.lc.SetServeConfig(Background(), &sc);
    // As must find the type beneath the "sending serve config: " prefix, so that a caller can
    // reload and try again.
    ASSERT_NE(As<PreconditionsFailedError>(err), nullptr) << err.Message();
    EXPECT_EQ(err.Message(),
              "sending serve config: Preconditions failed: " + localapi::ErrETagMismatch().Message());
    EXPECT_EQ(t.srv.Last().header.Get("If-Match"), "stale");
    // The current tag is accepted.
    sc.ETag = localapitest::FakeBackend::ETagOf(nullptr);
    // ETagOf(nullptr) is the tag of an absent config. It still fits because the stale write above
    // changed nothing; had that write been stored, this one would fail.
    EXPECT_FALSE(t.lc.SetServeConfig(Background(), &sc));
  }
}

TEST(LocalClientTest, DialFailureSaysTheDaemonMayNotRun) {
  Client lc;
  // The dial function stands in for the connection, so the test needs no daemon and the reason in
  // the message is fixed.
  lc.dial = [](const Context&, std::string_view, std::string_view) -> Result<std::shared_ptr<netio::Conn>> {
    return Error::New("connect: connection refused");
  };
  EXPECT_EQ(lc.Status(Background()).error().Message(),
            "Failed to connect to local Corvane daemon for /localapi/v0/status; not running? Error: connect: "
            "connection refused");
  // The query is not part of the text.
  EXPECT_EQ(lc.WhoIs(Background(), "100.64.0.1").error().Message(),
            "Failed to connect to local Corvane daemon for /localapi/v0/whois; not running? Error: connect: "
            "connection refused");
  // A closed listener is a failed dial too.
  ClientHarness t;
  (void)t.ln->Close();
  // Checks just the start, since what follows is the in-memory network's own error text.
  EXPECT_TRUE(t.lc.Logout(Background()).Message().starts_with(
      "Failed to connect to local Corvane daemon for /localapi/v0/logout; not running? Error: "));
}

TEST(LocalClientTest, CoreOperations) {
  ClientHarness t;
  // The answer is built through the status builder when the handler runs, so the value checked
  // below has gone through encoding and decoding.
  t.b->status_fn = [](ipnstate::StatusBuilder& sb) {
    sb.MutateStatus([](ipnstate::Status* st) { st->BackendState = "Running"; });
  };
  Result<ipnstate::Status> st = t.lc.Status(Background());
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->BackendState, "Running");
  SeenRequest seen = t.srv.Last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/localapi/v0/status");
  EXPECT_EQ(seen.query, "");
  EXPECT_EQ(seen.header.Get("Corvane-Cap"), "148");
  // The harness's client has its own dial function, so no same-user token is looked up or sent.
  EXPECT_FALSE(seen.header.Has("Authorization"));
  EXPECT_FALSE(seen.header.Has("X-Corvane-Reason"));
  // The argument is appended to the path with its question mark; the server sees the query without
  // it.
  ASSERT_TRUE(t.lc.status(Background(), "?peers=false").ok());
  EXPECT_EQ(t.srv.Last().query, "peers=false");

  // The reason travels base64-encoded.
  Context why = apitype::RequestReasonKey.WithValue(Background(), "user clicked ✓");
  ASSERT_TRUE(t.lc.GetPrefs(why).ok());
  // The check mark takes three bytes in UTF-8, so the reason is 16 bytes long and encodes to 24
  // characters, padding included. Base64 keeps the header plain ASCII whatever the user typed.
  EXPECT_EQ(t.srv.Last().header.Get("X-Corvane-Reason"), "dXNlciBjbGlja2VkIOKckw==");

  ipn::MaskedPrefs mp;
  mp.Prefs.Hostname = "box";
  // A masked edit carries the value and, separately, the mark that this field is to change; the
  // two must be set together.
  mp.HostnameSet = true;
  Result<ipn::Prefs> p = t.lc.EditPrefs(Background(), mp);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Hostname, "box");
  EXPECT_EQ(t.srv.Last().method, "PATCH");
  // The PATCH answer could merely echo the request; a second read shows that the backend kept the
  // change.
  Result<ipn::Prefs> again = t.lc.GetPrefs(Background());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Hostname, "box");

  ipn::Options opts;
  opts.FrontendLogID = "fe";
  opts.AuthKey = "qvkey-x";
  // UpdatePrefs is optional and must hold a value before WantRunning is set through it.
  opts.UpdatePrefs = ipn::NewPrefs();
  opts.UpdatePrefs->WantRunning = true;
  ASSERT_FALSE(t.lc.Start(Background(), opts));
  // An ASSERT rather than an EXPECT, as indexing starts[0] on an empty list would be undefined
  // behaviour. The has_value check below guards the arrow in the same way.
  ASSERT_EQ(t.b->starts.size(), 1u);
  EXPECT_EQ(t.b->starts[0].FrontendLogID, "fe");
  EXPECT_EQ(t.b->starts[0].AuthKey, "qvkey-x");
  ASSERT_TRUE(t.b->starts[0].UpdatePrefs.has_value());
  EXPECT_TRUE(t.b->starts[0].UpdatePrefs->WantRunning);

  ASSERT_FALSE(t.lc.Logout(Background()));
  EXPECT_EQ(t.b->Calls().back(), "Logout");

  // A known address.
  corvcfg::Node node;
  node.Name = "peer.example.";
  // A /32 prefix covers exactly one IPv4 address, the one asked about below.
  node.Addresses = std::vector<netip::Prefix>{netip::MustParsePrefix("100.64.0.7/32")};
  corvcfg::UserProfile up;
  up.LoginName = "ann@example.com";
  t.b->whois_by_addr[netip::MustParseAddrPort("100.64.0.7:0")] =
      localapi::Backend::WhoIsResult{corvcfg::NodeView(std::make_shared<const corvcfg::Node>(node)),
                                     corvcfg::UserProfileView(std::make_shared<const corvcfg::UserProfile>(up))};
  Result<apitype::WhoIsResponse> who = t.lc.WhoIs(Background(), "100.64.0.7");
  ASSERT_TRUE(who.ok()) << who.error().Message();
  EXPECT_EQ(who->Node->Name, "peer.example.");
  EXPECT_EQ(who->UserProfile->LoginName, "ann@example.com");
  EXPECT_EQ(t.srv.Last().query, "addr=100.64.0.7");
}

TEST(LocalClientTest, OperationsSendTheirPathsAndQueries) {
  ClientHarness t;
  std::string answer;
  // The route captures answer by reference and reads it when a request arrives, so the loop below
  // can change the reply without installing a new route.
  t.b->route = [&](httpapi::ResponseWriter& w, const httpapi::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write(answer);
  };
  struct Case {
    std::string answer;
    // Returns an empty error on success. A lambda that decodes a result also returns an error when
    // an expected value is missing, so one check covers both the request and the decoding.
    std::function<Error(Client&)> call;
    std::string method, path, query;
  };
  const Case cases[] = {
      {R"({"IP":"100.64.0.2","LatencySeconds":0.5})",
       [](Client& c) {
         Result<ipnstate::PingResult> r =
             c.PingWithOpts(Background(), netip::MustParseAddr("100.64.0.2"), corvcfg::PingDisco, PingOpts{64});
         // 0.5 has an exact binary form, so comparing with != is sound here. The ok() test comes
         // first because a failed result has no value to read.
         if (r.ok() && r->LatencySeconds != 0.5) return Error::New("latency lost");
         return r.error();
       },
       "POST", "/localapi/v0/ping", "ip=100.64.0.2&size=64&type=disco"},
      {R"({"IP":"fd7a:115c:a1e0::1"})",
       [](Client& c) {
         // The colons of an IPv6 address are escaped as %3A in the query. Without options the size
         // is still sent, as 0, and the parameters appear in name order.
         return c.Ping(Background(), netip::MustParseAddr("fd7a:115c:a1e0::1"), corvcfg::PingQVMP).error();
       },
       "POST", "/localapi/v0/ping", "ip=fd7a%3A115c%3Aa1e0%3A%3A1&size=0&type=QVMP"},
      {R"({"ID":42,"Name":"n42."})",
       [](Client& c) {
         Result<corvcfg::Node> n = c.PeerByID(Background(), 42);
         if (n.ok() && n->Name != "n42.") return Error::New("name lost");
         return n.error();
       },
       "GET", "/localapi/v0/peer-by-id", "id=42"},
      {R"({"Regions":{"1":{"RegionID":1,"RegionCode":"r1"}}})",
       [](Client& c) {
         // JSON object keys are text, so the region's key "1" has to be converted to a number
         // while decoding; RegionIDs shows that the entry survived.
         Result<corvcfg::ZUZUMap> m = c.CurrentZUZUMap(Background());
         if (m.ok() && m->RegionIDs().size() != 1) return Error::New("region lost");
         return m.error();
       },
       "GET", "/localapi/v0/zuzumap", ""},
      {R"({"Domains":["corp.example"]})", [](Client& c) { return c.DNSConfig(Background()).error(); }, "GET",
       "/localapi/v0/dns-config", ""},
      {R"([{"Node":{"Name":"t."},"PeerAPIURL":"http://100.64.0.3:5"}])",
       [](Client& c) {
         Result<std::vector<apitype::FileTarget>> f = c.FileTargets(Background());
         // The size is tested before element 0 is read; || stops there when the list is empty.
         if (f.ok() && (f->size() != 1 || (*f)[0].PeerAPIURL != "http://100.64.0.3:5")) return Error::New("target");
         return f.error();
       },
       "GET", "/localapi/v0/file-targets", ""},
      {R"([{"Name":"a.txt","Size":3,"SenderID":"nS"}])",
       [](Client& c) {
         // The wait is cut to whole seconds, not rounded: 1900 ms is sent as waitsec=1.
         Result<std::vector<apitype::WaitingFile>> f = c.AwaitWaitingFiles(Background(), 1900 * kMillisecond);
         if (f.ok() && (f->size() != 1 || (*f)[0].SenderID.str() != "nS")) return Error::New("file lost");
         return f.error();
       },
       "GET", "/localapi/v0/files/", "waitsec=1"},
      {"", [](Client& c) { return c.DebugAction(Background(), "rebind now&then"); }, "POST", "/localapi/v0/debug",
       "action=rebind+now%26then"},
      {R"([{"SrcIPs":["*"]}])",
       [](Client& c) {
         // This operation uses POST although it takes no parameters and returns a list.
         Result<std::vector<corvcfg::FilterRule>> r = c.DebugPacketFilterRules(Background());
         if (r.ok() && r->size() != 1) return Error::New("rule lost");
         return r.error();
       },
       "POST", "/localapi/v0/debug-packet-filter-rules", ""},
      {R"({"RunningLatest":true})", [](Client& c) { return c.CheckUpdate(Background()).error(); }, "GET",
       "/localapi/v0/update/check", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    // Must be set before the call; each call has its answer before the next case overwrites this
    // text.
    answer = c.answer;
    EXPECT_FALSE(c.call(t.lc));
    SeenRequest seen = t.srv.Last();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, c.path);
    EXPECT_EQ(seen.query, c.query);
  }
}

TEST(LocalClientTest, ProfileStatusAsksTwice) {
  ClientHarness t;
  t.b->route = [](httpapi::ResponseWriter& w, const httpapi::Request& r) {
    // One route serves both requests: the path ending in /current gets a single object, the other
    // an array. Swapping them would make decoding fail.
    w.Write(r.path.ends_with("/current") ? R"({"ID":"a1","Name":"work"})"
                                         : R"([{"ID":"a1","Name":"work"},{"ID":"b2","Name":"home"}])");
  };
  auto res = t.lc.ProfileStatus(Background());
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->first.Name, "work");
  ASSERT_EQ(res->second.size(), 2u);
  EXPECT_EQ(res->second[1].Name, "home");
  std::vector<SeenRequest> seen = t.srv.Seen();
  // The size must hold before both entries are indexed. The order matters as well: the current
  // profile is asked for first, then the list.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/localapi/v0/profiles/current");
  EXPECT_EQ(seen[1].path, "/localapi/v0/profiles/");
}

TEST(LocalClientTest, IncrementCounter) {
  ClientHarness t;
  std::string got;
  t.b->route = [&](httpapi::ResponseWriter& w, const httpapi::Request& r) {
    std::string body;
    uint8_t buf[256];
    // Read reports the end of the body as a result that is not ok, which ends the loop. Bodies
    // longer than 256 bytes arrive in several pieces.
    for (Result<size_t> n = r.body->Read(buf); n.ok(); n = r.body->Read(buf)) {
      body.append(reinterpret_cast<char*>(buf), *n);
    }
    got = body;
    w.WriteHeader(200);
  };
  ASSERT_FALSE(t.lc.IncrementCounter(Background(), "bridge_opens", 3));
  // The whole body is compared: even one metric travels in an array, and "add" sends the change of
  // 3, not a total.
  EXPECT_EQ(got, R"([{"name":"bridge_opens","type":"counter","value":3,"op":"add"}])");
  EXPECT_EQ(t.srv.Last().path, "/localapi/v0/upload-client-metrics");

  // The refused call must not raise this count, which shows that the sign is checked before a
  // request is made.
  const size_t before = t.srv.Count();
  EXPECT_EQ(t.lc.IncrementCounter(Background(), "bridge_opens", -1).Message(), "negative delta not allowed");
  EXPECT_EQ(t.srv.Count(), before);
}

// Reads a request body to its end.
std::string LocalDrain(httpapi::Body& b) {
  std::string out;
  uint8_t buf[4096];
  // The loop stops at the first Read that is not ok, whether that is the end or a failure. Callers
  // compare the returned text, so a shortened body would show there. Only the first *n bytes of
  // buf are fresh after a read.
  for (Result<size_t> n = b.Read(buf); n.ok(); n = b.Read(buf)) out.append(reinterpret_cast<char*>(buf), *n);
  return out;
}

TEST(LocalClientTest, PushFile) {
  ClientHarness t;
  std::string got;
  t.b->route = [&](httpapi::ResponseWriter& w, const httpapi::Request& r) {
    // The body is read while the handler runs, before the answer is written, so got is complete
    // once PushFile returns.
    got = LocalDrain(*r.body);
    w.Write("ok");
  };
  // Unknown size: sent in chunks.
  ASSERT_FALSE(t.lc.PushFile(Background(), "nABC", -1, "a b/c.txt", httpapi::StringBody("hello")));
  SeenRequest seen = t.srv.Last();
  EXPECT_EQ(seen.method, "PUT");
  // The file name stays one path segment: its slash becomes %2F, and its space %20 rather than the
  // + used in queries.
  EXPECT_EQ(seen.path, "/localapi/v0/file-put/nABC/a%20b%2Fc.txt");
  // As in the call, -1 means that no length is known; the chunked encoding marks the end of the
  // body instead.
  EXPECT_EQ(seen.content_length, -1);
  EXPECT_EQ(seen.header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(got, "hello");

  // The size given must equal the body's length, here 5, as it is sent as the Content-Length.
  ASSERT_FALSE(t.lc.PushFile(Background(), "nABC", 5, "x.bin", httpapi::StringBody("12345")));
  EXPECT_EQ(t.srv.Last().content_length, 5);
  EXPECT_EQ(got, "12345");

  // A JSON error answer gives its member.
  t.b->route = [](httpapi::ResponseWriter& w, const httpapi::Request&) {
    localapi::WriteErrorJSON(w, Error::New("peer offline"));
  };
  // Contrast with a plain-text refusal, which keeps the status line: a JSON member stands alone.
  EXPECT_EQ(t.lc.PushFile(Background(), "nABC", 1, "f", httpapi::StringBody("z")).Message(), "peer offline");
}

TEST(LocalClientTest, WaitingFiles) {
  ClientHarness t;
  // The route refers to this switch, so changing it later changes the form of the answer without a
  // new route.
  bool chunked = false;
  t.b->route = [&](httpapi::ResponseWriter& w, const httpapi::Request& r) {
    if (r.method == "DELETE") return w.WriteHeader(204);
    // 7 is the length of "content"; the two must agree, and the client reports this number as the
    // file's size.
    if (!chunked) w.Header().Set("Content-Length", "7");
    w.Write("content");
    // Flushing with no length set sends the answer off in chunks. The client refuses that form,
    // since it would have no size to give its caller.
    if (chunked) (void)w.flusher()->Flush();
  };
  Result<WaitingFileBody> f = t.lc.GetWaitingFile(Background(), "a b/c.txt");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->size, 7);
  // GetWaitingFile hands back an open body rather than the bytes, so the caller reads it and then
  // closes it.
  EXPECT_EQ(LocalDrain(*f->body), "content");
  (void)f->body->Close();
  EXPECT_EQ(t.srv.Last().path, "/localapi/v0/files/a%20b%2Fc.txt");

  chunked = true;
  EXPECT_EQ(t.lc.GetWaitingFile(Background(), "c.txt").error().Message(), "unexpected chunking");

  ASSERT_FALSE(t.lc.DeleteWaitingFile(Background(), "a b/c.txt"));
  EXPECT_EQ(t.srv.Last().method, "DELETE");
  EXPECT_EQ(t.srv.Last().path, "/localapi/v0/files/a%20b%2Fc.txt");
}

TEST(LocalClientTest, ErrorBodies) {
  // bestError returns the error it is given when the body holds no usable message, so this text
  // marks those cases.
  const Error fallback = Error::New("fallback");
  // The member name matches in any letter case, but its value must be a non-empty string: "", the
  // number 1 and an array do not count. The two helpers then differ: bestError gives the fallback,
  // while errorMessageFromBody gives the body itself with outer white space removed, as with
  // "plain words".
  struct Case {
    std::string body;
    std::string best;     // of bestError
    std::string message;  // of errorMessageFromBody
  } cases[] = {
      {R"({"error":"from route"})", "from route", "from route"},
      {R"({"Error":"from result"})", "from result", "from result"},
      {R"({"ERROR":"shouting"})", "shouting", "shouting"},
      {R"({"error":""})", "fallback", R"({"error":""})"},
      {"  plain words\n", "fallback", "plain words"},
      {R"(["error"])", "fallback", R"(["error"])"},
      {R"({"error":1})", "fallback", R"({"error":1})"},
      {"", "fallback", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::bestError(fallback, c.body).Message(), c.best) << c.body;
    EXPECT_EQ(internal::errorMessageFromBody(c.body), c.message) << c.body;
  }
}

TEST(LocalClientTest, TasksShareOneClient) {
  ClientHarness t;
  t.b->status_fn = [](ipnstate::StatusBuilder& sb) {
    sb.MutateStatus([](ipnstate::Status* st) { st->BackendState = "Running"; });
  };
  // Atomic because four threads may add to it at once.
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs.
    // The rest is captured by reference and stays alive until the joins below.
    tasks.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        // Even tasks expect a success and odd ones a particular error, so an answer delivered to
        // the wrong task would be counted as a failure.
        if (i % 2 == 0) {
          Result<ipnstate::Status> st = t.lc.Status(Background());
          if (!st.ok() || st->BackendState != "Running") ++failures;
        } else if (!Is(t.lc.WhoIs(Background(), "100.64.0.9").error(), ErrPeerNotFound())) {
          ++failures;
        }
      }
    });
  }
  // Joining comes before the checks, so both counts are final, and before the harness the threads
  // use is destroyed.
  for (std::thread& th : tasks) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 tasks times 10 calls: each call makes exactly one request, with no retry and no reuse of an
  // earlier answer, even for the failing lookups.
  EXPECT_EQ(t.srv.Count(), 40u);
}

}  // namespace
}  // namespace halvern::local
