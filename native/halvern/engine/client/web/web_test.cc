/*
 * Drives the web client's handler in process, with fakes in place of the local API, the identity
 * check and the clock. WebFixture wires these into a server from NewServer; webReq and withBody
 * build requests, and Do passes them straight to ServeHTTP and records the answer. Tests that need
 * an authorised viewer call SignIn and send its cookie with later requests. Refusals are checked
 * twice where it matters: by the answer, and by the fake client having seen no edit or proxied
 * call. The NAS tests swap in a small login server or a shell script for the vendor's sign-in.
 */
#include "client/web/web.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/web/web_test_util.h"
#include "net/httpserve/httpserve.h"
#include "net/netio/conn.h"
#include "net/netio/socket.h"
#include <sys/stat.h>

namespace halvern::web {
namespace {

httpapi::Request webReq(std::string method, std::string_view target, std::string host = "100.100.100.100",
                        std::string remote = "100.64.0.2:40000") {
  httpapi::Request r;
  r.method = std::move(method);
  const size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  r.host = std::move(host);
  r.remote_addr = std::move(remote);
  return r;
}

httpapi::Request withBody(httpapi::Request r, std::string body, std::string type = "application/json") {
  // Taken before the next line moves the body away.
  r.content_length = static_cast<int64_t>(body.size());
  r.body = httpapi::StringBody(std::move(body));
  r.header.Set("Content-Type", std::move(type));
  // Lets the request through the cross-site check, so tests with a body reach the gates and
  // handlers they are about. Tests of that check set the header themselves.
  r.header.Set("Sec-Fetch-Site", "same-origin");
  return r;
}

// One server with its fakes. The fakes have initialisers in the class and so exist before the
// constructor body hands them to the settings; a test changes them afterwards to steer the running
// server.
struct WebFixture {
  explicit WebFixture(std::string mode = "manage", std::function<void(ServerSettings&)> tweak = {}) {
    ServerSettings s;
    s.mode = std::move(mode);
    s.lc = lc;
    s.timeNow = [c = clock] { return c->Now(); };
    s.logf = logger::Discard;
    s.newAuthURL = check.NewFunc();
    s.waitAuthURL = check.WaitFunc();
    // Runs after the defaults and before NewServer, so a test can replace any setting.
    if (tweak) tweak(s);
    Result<std::shared_ptr<Server>> r = NewServer(std::move(s));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    srv = *r;
  }

  // Runs the handler in the caller's thread and returns when it is done; a request that waits
  // needs a thread of its own.
  httpapi::ResponseRecorder Do(const httpapi::Request& r) {
    httpapi::ResponseRecorder w;
    srv->ServeHTTP(w, r);
    return w;
  }

  // A new authorised session for the viewer at remote; its cookie.
  std::string SignIn(const std::string& remote = "100.64.0.2:40000") {
    httpapi::ResponseRecorder w = Do(webReq("GET", "/api/auth/session/new", "100.100.100.100", remote));
    EXPECT_EQ(w.code(), 200) << w.body();
    const std::string cookie = w.sent_header().Get("Set-Cookie");
    // The ID is the 29 characters after the first "=", without the cookie's attributes.
    const std::string id = cookie.substr(cookie.find('=') + 1, 29);
    // The checks are named "check1", "check2" and so on in the order they start, and this counter
    // has to keep step. A test that starts a check by hand before calling SignIn would make it
    // complete the wrong one. Completing ahead of the wait lets the wait return in this same
    // thread.
    check.Complete("check" + std::to_string(++checks));
    httpapi::Request wait = webReq("GET", "/api/auth/session/wait", "100.100.100.100", remote);
    wait.header.Set("Cookie", std::string(kSessionCookieName) + "=" + id);
    EXPECT_EQ(Do(wait).code(), 200);
    return std::string(kSessionCookieName) + "=" + id;
  }

  std::shared_ptr<FakeLocalClient> lc = std::make_shared<FakeLocalClient>();
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  FakeIdentityCheck check;
  std::shared_ptr<Server> srv;
  int checks = 0;
};

// An empty err means the server must be built. The "manage" row lacks both functions and gets the
// text for NewAuthURL, the one tested first.
TEST(WebNewServer, ValidatesModeAndAuthFunctions) {
  const struct {
    std::string mode;
    bool withAuth;
    std::string err;
  } cases[] = {
      {"", true, "must specify a Mode"},
      {"admin", true, "invalid Mode provided"},
      {"manage", false, "must provide a NewAuthURL implementation"},
      {"login", false, ""},
      {"readonly", false, ""},
  };
  for (const auto& c : cases) {
    ServerSettings s;
    s.mode = c.mode;
    s.lc = std::make_shared<FakeLocalClient>();
    s.logf = logger::Discard;
    if (c.withAuth) {
      // NewServer tests whether the functions are set and does not call them, so a check that
      // lives just for this block will do.
      FakeIdentityCheck check;
      s.newAuthURL = check.NewFunc();
      s.waitAuthURL = check.WaitFunc();
    }
    Result<std::shared_ptr<Server>> r = NewServer(std::move(s));
    EXPECT_EQ(r.ok() ? std::string() : r.error().Message(), c.err) << c.mode;
  }
}

TEST(WebCSRF, RefusalTable) {
  const struct {
    std::string method, site, origin, host, override_, want;
  } cases[] = {
      {"GET", "cross-site", "", "", "", ""},
      {"POST", "same-origin", "", "", "", ""},
      {"POST", "cross-site", "http://100.64.0.1:5252", "100.64.0.1:5252", "",
       "CSRF request denied with Sec-Fetch-Site \"cross-site\""},
      {"POST", "", "http://100.64.0.1:5252", "100.64.0.1:5252", "", ""},
      {"POST", "", "http://100.64.0.1:5252", "100.64.0.1", "",
       "CSRF request denied with mismatched Origin \"100.64.0.1:5252\" and Host \"100.64.0.1\""},
      {"POST", "", "http://nas.local:8080", "100.64.0.1", "nas.local:8080", ""},
      {"POST", "", "http://x", "", "", "CSRF request denied with no Host header"},
      {"POST", "", "", "100.64.0.1", "", "CSRF request denied with no Origin header"},
      {"POST", "", "http://[::1", "100.64.0.1", "", "CSRF request denied with invalid Origin \"http://[::1\""},
      {"DELETE", "", "file:///etc", "100.64.0.1", "", "CSRF request denied with no host in the Origin header"},
  };
  for (const auto& c : cases) {
    httpapi::Request r = webReq(c.method, "/api/routes", c.host);
    if (!c.site.empty()) r.header.Set("Sec-Fetch-Site", c.site);
    if (!c.origin.empty()) r.header.Set("Origin", c.origin);
    EXPECT_EQ(csrfRefusal(r, c.override_), c.want) << c.method << " " << c.origin << " " << c.host;
  }
}

TEST(WebCSRF, GuardsTheAPIAndTheProxiedRoutes) {
  WebFixture f;
  // Authorisation runs before the cross-site check, so without a session the answer would be 401
  // and the check would go untested.
  const std::string cookie = f.SignIn();
  for (std::string path : {"/api/routes", "/api/local/v0/logout"}) {
    httpapi::Request r = webReq("POST", path, "100.64.0.1:5252");
    r.header.Set("Cookie", cookie);
    r.header.Set("Sec-Fetch-Site", "cross-site");
    // Origin and Host agree here, so the refusal rests on Sec-Fetch-Site alone.
    r.header.Set("Origin", "http://100.64.0.1:5252");
    httpapi::ResponseRecorder w = f.Do(r);
    EXPECT_EQ(w.code(), 403) << path;
    EXPECT_EQ(w.body(), "CSRF request denied with Sec-Fetch-Site \"cross-site\"\n");
  }
  // The refusals came before the handlers: neither the proxy nor the preferences saw a call.
  EXPECT_TRUE(f.lc->Proxied().empty());
  EXPECT_TRUE(f.lc->Edits().empty());
}

TEST(WebHosts, APIRefusesForeignHostsBeforeAnyHandler) {
  WebFixture f;
  for (std::string host : {"evil.example", "evil.example:5252", "10.0.0.1:5252"}) {
    httpapi::ResponseRecorder w = f.Do(webReq("GET", "/api/auth/session/new", host));
    // A page host is first sent to the node's address; the API is refused.
    EXPECT_TRUE(w.code() == 301 || w.code() == 403) << host;
  }
  // Login mode has no redirect to the mesh address, so here the API's own host check gives the
  // answer, ahead of any NAS sign-in.
  WebFixture login("login", [](ServerSettings& s) { s.distro = "qnap"; });
  httpapi::ResponseRecorder w = login.Do(webReq("GET", "/api/data", "evil.example"));
  EXPECT_EQ(w.code(), 403);
  // The path asked for above creates a session when it is reached; none means that it was not.
  EXPECT_EQ(f.srv->sessionCount(), 0u);
}

TEST(WebRequireCorvaneIP, ServesMeshAddressesAndRedirectsOthers) {
  WebFixture f;
  const struct {
    std::string host, target;
    int code;
    std::string location;
  } cases[] = {
      {"100.100.100.100:80", "/ok", 204, ""},
      {"100.100.100.100", "/ok", 204, ""},
      {"[fd7a:115c:a1e0::53]", "/ok", 204, ""},
      {"[fd7a:115c:a1e0::53]:80", "/ok", 204, ""},
      {"100.64.0.1:5252", "/ok", 204, ""},
      {"[fd7a:115c:a1e0::1]:5252", "/ok", 204, ""},
      {"mydevice", "/devices/x?a=b&c=d", 301, "http://100.64.0.1:5252/devices/x?a=b&c=d"},
      {"100.64.0.1", "/", 301, "http://100.64.0.1:5252/"},
      {"[fd7a:115c:a1e0::1]:80", "/p", 301, "http://[fd7a:115c:a1e0::1]:5252/p"},
  };
  for (const auto& c : cases) {
    httpapi::ResponseRecorder w = f.Do(webReq("GET", c.target, c.host, "100.64.0.9:1"));
    EXPECT_EQ(w.code(), c.code) << c.host;
    EXPECT_EQ(w.sent_header().Get("Location"), c.location) << c.host;
  }
  // "/ok" and "/metrics" need no session; metrics reach the local API.
  httpapi::ResponseRecorder m = f.Do(webReq("GET", "/metrics?x=1", "100.100.100.100", "100.64.0.9:1"));
  EXPECT_EQ(m.code(), 200);
  EXPECT_EQ(m.body(), "local answer");
  ASSERT_EQ(f.lc->Proxied().size(), 1u);
  // The query "x=1" is gone: the proxy passes on the path but not the query.
  EXPECT_EQ(f.lc->Proxied()[0].url, "http://local-corvaned.sock/localapi/v0/usermetrics");

  f.lc->statusErr = Error::New("engine gone");
  // Uses a name as Host because a service address would pass without asking for the status, and
  // the error would not show.
  httpapi::ResponseRecorder e = f.Do(webReq("GET", "/", "mydevice"));
  EXPECT_EQ(e.code(), 500);
  EXPECT_EQ(e.body(), "internal error\n");
}

TEST(WebAssets, CacheIndexFallbackSecurityHeadersAndEncodings) {
  WebFixture f;
  httpapi::ResponseRecorder js = f.Do(webReq("GET", "/assets/app.js"));
  EXPECT_EQ(js.code(), 200);
  EXPECT_EQ(js.sent_header().Get("Cache-Control"), "public, max-age=31535996");
  // Text from the script itself, so a fallback to the page would not pass for the asset.
  EXPECT_NE(js.body().find("deviceWebClient"), std::string::npos);

  httpapi::Request gz = webReq("GET", "/assets/app.js");
  gz.header.Set("Accept-Encoding", "gzip");
  EXPECT_EQ(f.Do(gz).sent_header().Get("Content-Encoding"), "gzip");

  // No such file exists, so this is the fallback: index.html, recognised by its call to
  // "/api/data", with 200 and no cache header.
  httpapi::ResponseRecorder page = f.Do(webReq("GET", "/devices/abc"));
  EXPECT_EQ(page.code(), 200);
  EXPECT_EQ(page.sent_header().Get("Cache-Control"), "");
  EXPECT_NE(page.body().find("/api/data"), std::string::npos);
  EXPECT_EQ(page.sent_header().Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.sent_header().Get("Cross-Origin-Resource-Policy"), "same-origin");
  const std::string csp = page.sent_header().Get("Content-Security-Policy");
  EXPECT_TRUE(csp.starts_with("default-src 'self'; img-src * data:; script-src 'self' 'sha384-")) << csp;
  // SHA-384 gives 48 bytes, and base64 turns each 3 into 4 characters: 48 / 3 * 4 = 64, without
  // padding. A digest of another length means the build's value is broken.
  EXPECT_EQ(csp.size(), std::string("default-src 'self'; img-src * data:; script-src 'self' 'sha384-'").size() + 64);

  // A missing asset under assets/ is the page too, without the year-long cache.
  httpapi::ResponseRecorder missing = f.Do(webReq("GET", "/assets/missing.js"));
  EXPECT_EQ(missing.code(), 200);
  EXPECT_EQ(missing.sent_header().Get("Cache-Control"), "");
}

TEST(WebPrefix, RedirectsOutsideAndStripsInside) {
  WebFixture f("login", [](ServerSettings& s) {
    s.cgiMode = true;
    s.pathPrefix = "p";
    // In login mode the API answers 401 unless the distribution is a known NAS, so "/p/api/auth"
    // would not reach its handler without this.
    s.distro = "synology";
  });
  // "p" is normalised to "/p" and compared as "/p/", so even the bare "/p" counts as outside and
  // is sent to the form with the slash.
  httpapi::ResponseRecorder w = f.Do(webReq("GET", "/p"));
  EXPECT_EQ(w.code(), 302);
  EXPECT_EQ(w.sent_header().Get("Location"), "/p/");
  // Served as "/api/auth": the session route answers with the mode.
  httpapi::ResponseRecorder a = f.Do(webReq("GET", "/p/api/auth"));
  EXPECT_NE(a.body().find("\"serverMode\":\"login\""), std::string::npos) << a.code() << a.body();

  WebFixture g("login", [](ServerSettings& s) {
    s.cgiMode = true;
    s.pathPrefix = "a//b/../c/";
  });
  // Traced: "a//b/../c/" is cleaned to "a/c", gets its slash as "/a/c", and the handler adds the
  // closing one.
  EXPECT_EQ(g.Do(webReq("GET", "/x")).sent_header().Get("Location"), "/a/c/");
}

// Follows one session through its life: created pending, refused, confirmed, used, reused, tried
// from another node, and expired. The steps share the fixture and its clock, so their order
// matters.
TEST(WebSessions, NewSessionCookieWaitAndAuthorisation) {
  WebFixture f;
  httpapi::ResponseRecorder w = f.Do(webReq("GET", "/api/auth/session/new"));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"authUrl\":\"https://control.example/webclient/check/check1\"}\n");
  const std::string cookie = w.sent_header().Get("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("QV-Web-Session=qv-web-")) << cookie;
  // "QV-Web-Session=" is 15 characters long, so the ID starts at 15 and ends before the first ";".
  const std::string id = cookie.substr(15, cookie.find(';') - 15);
  EXPECT_EQ(id.size(), 29u);
  EXPECT_NE(cookie.find("; Path=/; Expires="), std::string::npos);
  EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos);
  // The page is served over plain http at mesh addresses, where a browser would not send a Secure
  // cookie back.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(cookie.find("Max-Age"), std::string::npos);
  // FakeClock starts at 1700000000 (2023-11-14T22:13:20Z); 30 days on.
  EXPECT_NE(cookie.find("Expires=Thu, 14 Dec 2023 22:13:20 GMT"), std::string::npos) << cookie;

  const std::string c = "QV-Web-Session=" + id;
  // The cookie is real but its check is still open, so the session exists and yet allows nothing.
  httpapi::Request routes = withBody(webReq("POST", "/api/routes"), "{\"SetRoutes\":true}");
  routes.header.Set("Cookie", c);
  httpapi::ResponseRecorder pending = f.Do(routes);
  EXPECT_EQ(pending.code(), 401);
  EXPECT_EQ(pending.body(), "no valid session\n");

  // The wait returns once the owner completes the check at the server.
  httpapi::ResponseRecorder waited;
  // Completion may come before or after the wait begins, and either order has to end in 200.
  std::thread waiter([&] {
    httpapi::Request wait = webReq("GET", "/api/auth/session/wait");
    wait.header.Set("Cookie", c);
    waited = f.Do(wait);
  });
  f.check.Complete("check1");
  // The answer is written by the other thread, so it may be read just after the join.
  waiter.join();
  EXPECT_EQ(waited.code(), 200);

  httpapi::Request auth = webReq("GET", "/api/auth");
  auth.header.Set("Cookie", c);
  httpapi::ResponseRecorder a = f.Do(auth);
  EXPECT_NE(a.body().find("\"authorized\":true"), std::string::npos) << a.body();
  // The owner of an untagged node may edit everything, which is shown as the single feature "*".
  EXPECT_NE(a.body().find("\"capabilities\":{\"*\":true}"), std::string::npos) << a.body();

  // The same session, again: no new cookie, the same URL.
  httpapi::Request again = webReq("GET", "/api/auth/session/new");
  again.header.Set("Cookie", c);
  EXPECT_EQ(f.Do(again).sent_header().Get("Set-Cookie"), "");

  // Another node of the same user cannot use the cookie.
  f.lc->addPeer("100.64.0.5", 5, "nFIVE", 10);
  // Same cookie, other source address. The session records the node it was made for, so the lookup
  // finds none for this viewer.
  httpapi::Request other = webReq("GET", "/api/auth/session/wait", "100.100.100.100", "100.64.0.5:1");
  other.header.Set("Cookie", c);
  httpapi::ResponseRecorder o = f.Do(other);
  EXPECT_EQ(o.code(), 401);
  EXPECT_EQ(o.body(), "no-browser-session\n");

  // Valid at exactly 30 days, expired one nanosecond later.
  httpapi::Request still = withBody(webReq("POST", "/api/routes"), "{}");
  still.header.Set("Cookie", c);
  f.clock->Advance(kSessionLifetime);
  // "{}" asks for nothing and so gets 400 from the routes handler. That answer, rather than 401,
  // shows that the session still counted at exactly its lifetime.
  EXPECT_EQ(f.Do(still).code(), 400);
  // Expiry is tested with After, which is strict, so one nanosecond more is enough.
  f.clock->Advance(kNanosecond);
  httpapi::Request late = withBody(webReq("POST", "/api/routes"), "{}");
  late.header.Set("Cookie", c);
  EXPECT_EQ(f.Do(late).body(), "no valid session\n");
  // The expired session was dropped when the request looked it up, not just ignored.
  EXPECT_EQ(f.srv->sessionCount(), 0u);
}

// The first part covers viewers who may not start a session, the second a coordination server
// without the identity check, the third a check that fails to start.
TEST(WebSessions, ViewerErrorsAndUnsupportedCheck) {
  WebFixture f;
  const struct {
    std::string remote;
    int code;
    std::string body;
  } cases[] = {
      {"100.64.0.3:1", 401, "not-owner\n"},
      {"100.64.0.4:1", 401, "tagged-remote-source\n"},
      {"192.168.1.9:1", 401, "not-using-corvane\n"},
  };
  for (const auto& c : cases) {
    httpapi::ResponseRecorder w = f.Do(webReq("GET", "/api/auth/session/new", "100.100.100.100", c.remote));
    EXPECT_EQ(w.code(), c.code) << c.remote;
    EXPECT_EQ(w.body(), c.body) << c.remote;
  }
  httpapi::ResponseRecorder local = f.Do(webReq("POST", "/api/routes", "100.100.100.100", "192.168.1.9:1"));
  EXPECT_EQ(local.body(), "must access over corvane\n");

  // A server without the check leaves the session unauthenticated.
  f.check.SetUnsupported();
  httpapi::ResponseRecorder w = f.Do(webReq("GET", "/api/auth/session/new"));
  EXPECT_EQ(w.code(), 200);
  // No authUrl, since there is nothing to visit, but a cookie is set all the same: the session is
  // stored with its mark, so later requests can name the reason.
  EXPECT_EQ(w.body(), "{}\n");
  const std::string cookie = w.sent_header().Get("Set-Cookie");
  const std::string c = cookie.substr(0, cookie.find(';'));
  httpapi::Request routes = withBody(webReq("POST", "/api/routes"), "{\"SetRoutes\":true}");
  routes.header.Set("Cookie", c);
  httpapi::ResponseRecorder refused = f.Do(routes);
  EXPECT_EQ(refused.code(), 401);
  EXPECT_EQ(refused.body(), "identity check not supported by coordination server\n");
  httpapi::Request wait = webReq("GET", "/api/auth/session/wait");
  wait.header.Set("Cookie", c);
  // Answers at once. Waiting would have no end, as there is no check to complete.
  EXPECT_EQ(f.Do(wait).body(), "identity check not supported by coordination server\n");
  httpapi::Request auth = webReq("GET", "/api/auth");
  auth.header.Set("Cookie", c);
  EXPECT_NE(f.Do(auth).body().find("\"authorized\":false"), std::string::npos);
  // The refused change to the routes did not reach the preferences.
  EXPECT_TRUE(f.lc->Edits().empty());

  // Any other failure of the check's start stores no session.
  WebFixture g;
  g.check.SetFailing();
  httpapi::ResponseRecorder failed = g.Do(webReq("GET", "/api/auth/session/new"));
  EXPECT_EQ(failed.code(), 500);
  EXPECT_EQ(failed.body(), "failed request: 500 boom\n");
  EXPECT_EQ(g.srv->sessionCount(), 0u);
}

TEST(WebSessions, BoundedDroppingPendingFirst) {
  WebFixture f;
  // Signed in first, this session is the oldest of all. It would be the first to go if age alone
  // decided.
  const std::string keep = f.SignIn();
  for (size_t i = 0; i < kMaxSessions + 5; ++i) {
    // Without a cookie each request makes a new session, and none of them is confirmed.
    ASSERT_EQ(f.Do(webReq("GET", "/api/auth/session/new")).code(), 200);
    // Gives the sessions different ages, so "oldest" has one answer. The 1005 seconds in all are
    // far below the session lifetime, so nothing expires on the way.
    f.clock->Advance(kSecond);
  }
  // One signed-in and 1005 pending sessions make 1006; six pending ones had to go to keep the
  // bound of 1000.
  EXPECT_EQ(f.srv->sessionCount(), kMaxSessions);
  httpapi::Request auth = webReq("GET", "/api/auth");
  auth.header.Set("Cookie", keep);
  EXPECT_NE(f.Do(auth).body().find("\"authorized\":true"), std::string::npos);
}

// Parallel browsers creating, waiting on and using sessions while others
// are dropped by the bound (a race detector's workload).
TEST(WebSessions, ParallelRequests) {
  WebFixture f;
  // 8 threads of 20 rounds make 160 sessions, below kMaxSessions, so none is dropped and the
  // totals at the end can be exact. Raising these numbers past the bound would break both checks.
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  std::atomic<int> authorised{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        httpapi::ResponseRecorder w = f.Do(webReq("GET", "/api/auth/session/new"));
        const std::string body = w.body();
        const size_t at = body.find("/check/");
        // A round without a check URL is left out here and shows up as a shortfall in the total
        // below.
        if (at == std::string::npos) continue;
        // The ID lies between "/check/", 7 characters long, and the next quote.
        const std::string check = body.substr(at + 7, body.find('"', at) - at - 7);
        const std::string cookie = w.sent_header().Get("Set-Cookie");
        const std::string c = cookie.substr(0, cookie.find(';'));
        // Completes this thread's own check, so the wait that follows does not depend on another
        // thread.
        f.check.Complete(check);
        httpapi::Request wait = webReq("GET", "/api/auth/session/wait");
        wait.header.Set("Cookie", c);
        (void)f.Do(wait);
        httpapi::Request auth = webReq("GET", "/api/auth");
        auth.header.Set("Cookie", c);
        // Raised from several threads, hence the atomic.
        if (f.Do(auth).body().find("\"authorized\":true") != std::string::npos) authorised++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(authorised.load(), kThreads * kRounds);
  EXPECT_EQ(f.srv->sessionCount(), size_t(kThreads * kRounds));
}

// Calls toPeerCapabilities directly. On an untagged node ownership decides; on a tagged one the
// grants in the viewer's CapMap do.
TEST(WebCapabilities, TaggedAndUntaggedNodes) {
  FakeLocalClient lc;
  auto whoisOf = [&](const std::string& ip) { return *lc.WhoIs(Background(), ip); };
  ipnstate::Status st = *lc.status(Background(), "");
  auto caps = [&](const apitype::WhoIsResponse& w, const ipnstate::Status& s) {
    Result<peerCapabilities> r = toPeerCapabilities(&s, &w);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->caps : std::map<std::string, bool>{};
  };
  EXPECT_EQ(caps(whoisOf("100.64.0.2"), st), (std::map<std::string, bool>{{"*", true}}));
  EXPECT_TRUE(caps(whoisOf("100.64.0.3"), st).empty());
  EXPECT_TRUE(caps(whoisOf("100.64.0.4"), st).empty());
  // Missing input means no rights, not an error.
  EXPECT_TRUE(toPeerCapabilities(nullptr, nullptr)->caps.empty());

  lc.setSelfTagged();
  // st is a copy, so it has to be fetched again to show the tag.
  st = *lc.status(Background(), "");
  apitype::WhoIsResponse w = whoisOf("100.64.0.3");
  w.CapMap = corvcfg::PeerCapMap{{corvcfg::peercap::Cap(PeerCapabilityWebUI()),
                                  std::vector<corvcfg::RawMessage>{
                                      corvcfg::RawMessage(R"({"canEdit":["SSH","subnets","bogus"]})"),
                                      corvcfg::RawMessage(R"({"canEdit":["account"]})"), corvcfg::RawMessage("{}")}}};
  // The lists of all grants are joined: "SSH" is matched without regard to case, the unknown
  // "bogus" is dropped, and the empty grant adds nothing.
  EXPECT_EQ(caps(w, st), (std::map<std::string, bool>{{"account", true}, {"ssh", true}, {"subnets", true}}));
  // This viewer had "*" above. Once the node is tagged, ownership no longer counts, and without a
  // grant nothing is left.
  EXPECT_TRUE(caps(whoisOf("100.64.0.2"), st).empty());
  w.CapMap = corvcfg::PeerCapMap{{corvcfg::peercap::Cap(PeerCapabilityWebUI()),
                                  std::vector<corvcfg::RawMessage>{corvcfg::RawMessage(R"({"canEdit":"ssh"})")}}};
  Result<peerCapabilities> bad = toPeerCapabilities(&st, &w);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("failed to unmarshal capability: ")) << bad.error().Message();

  peerCapabilities p;
  EXPECT_FALSE(p.canEdit("ssh"));
  EXPECT_TRUE(p.isEmpty());
  // A feature listed as false is no right, so the set still counts as empty.
  p.caps = {{"ssh", false}};
  EXPECT_TRUE(p.isEmpty());
  // "*" stands for any feature, also one not listed by name.
  p.caps = {{"*", true}};
  EXPECT_TRUE(p.canEdit("account"));

  capRule rule;
  ASSERT_FALSE(wire::Unmarshal(R"({"canEdit":["exitnodes"]})", &rule));
  EXPECT_EQ(*rule.CanEdit, std::vector<std::string>{"exitnodes"});
  // An unset list is left out of the JSON altogether.
  EXPECT_EQ(*wire::Marshal(capRule{}), "{}");
}

// A viewer on a tagged node, granted only the given features.
std::string taggedViewerWith(WebFixture& f, const std::string& grant) {
  // Alters the viewer that webReq uses by default, so later requests of the test carry the grant
  // without further setup.
  f.lc->setSelfTagged();
  std::lock_guard l(f.lc->mu);
  f.lc->whois["100.64.0.2"].CapMap =
      corvcfg::PeerCapMap{{corvcfg::peercap::Cap(PeerCapabilityWebUI()),
                           std::vector<corvcfg::RawMessage>{corvcfg::RawMessage(grant)}}};
  return "";
}

TEST(WebAPI, RoutesAndErrors) {
  WebFixture f;
  const std::string cookie = f.SignIn();
  // Starts from a node that uses an exit node and also advertises both default routes. A request
  // that sets one side alone then meets the other as a conflict.
  f.lc->prefs.ExitNodeID = corvcfg::StableNodeID("nEXIT");
  f.lc->prefs.AdvertiseRoutes = std::vector<netip::Prefix>{
      netip::MustParsePrefix("0.0.0.0/0"), netip::MustParsePrefix("::/0"), netip::MustParsePrefix("192.168.0.0/24")};
  auto call = [&](std::string method, std::string target, std::string body, std::string type = "application/json") {
    httpapi::Request r = withBody(webReq(method, target), std::move(body), std::move(type));
    r.header.Set("Cookie", cookie);
    return f.Do(r);
  };
  // An empty want leaves the text unchecked. The "charset" row shows that the content type must be
  // "application/json" and nothing more. An unknown path and a known path with the wrong method
  // get the same 404.
  const struct {
    std::string method, target, body, type;
    int code;
    std::string want;
  } cases[] = {
      {"POST", "/api/routes", "{}", "application/json", 400, "must specify SetExitNode or SetRoutes\n"},
      {"POST", "/api/routes", "{\"SetExitNode\":true,\"UseExitNode\":\"n1\",\"AdvertiseExitNode\":true}",
       "application/json", 500, "cannot use and advertise exit node at same time\n"},
      // Routes alone keep the exit node in use and the exit advertisement.
      {"POST", "/api/routes", "{\"SetRoutes\":true,\"AdvertiseRoutes\":[\"10.0.0.0/24\"]}", "application/json", 500,
       "cannot use and advertise exit node at same time\n"},
      {"POST", "/api/routes", "{\"SetRoutes\":", "application/json", 400, ""},
      {"PATCH", "/api/local/v0/prefs", "{\"RunSSHSet\":true,\"RunSSH\":true}", "application/json; charset=utf-8",
       400, "invalid request\n"},
      {"GET", "/api/nothing", "", "application/json", 404, "invalid endpoint\n"},
      {"DELETE", "/api/routes", "", "application/json", 404, "invalid endpoint\n"},
  };
  for (const auto& c : cases) {
    httpapi::ResponseRecorder w = call(c.method, c.target, c.body, c.type);
    EXPECT_EQ(w.code(), c.code) << c.target << " " << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(w.body(), c.want) << c.target << " " << c.body;
    }
  }
  // None of the refused requests changed a preference, also not in part.
  EXPECT_TRUE(f.lc->Edits().empty());

  // Clears the exit node in use, so the conflict is gone and a routes request can succeed.
  f.lc->prefs.ExitNodeID = corvcfg::StableNodeID();
  httpapi::ResponseRecorder ok = call("POST", "/api/routes", "{\"SetRoutes\":true,\"AdvertiseRoutes\":[]}");
  EXPECT_EQ(ok.code(), 200) << ok.body();
  ASSERT_EQ(f.lc->Edits().size(), 1u);
  const ipn::MaskedPrefs e = f.lc->Edits()[0];
  EXPECT_TRUE(e.ExitNodeIDSet && e.AdvertiseRoutesSet);
  EXPECT_EQ(*e.Prefs.AdvertiseRoutes,
            (std::vector<netip::Prefix>{netip::MustParsePrefix("0.0.0.0/0"), netip::MustParsePrefix("::/0")}));

  // Field names match without regard to case, so "runsshset" sets the same field. A rule about
  // RunSSHSet must look at the decoded value, not at the text of the body.
  EXPECT_EQ(call("PATCH", "/api/local/v0/prefs", "{\"runsshset\":true,\"RunSSH\":true}").code(), 200);
  ASSERT_EQ(f.lc->Edits().size(), 2u);
  EXPECT_TRUE(f.lc->Edits()[1].RunSSHSet);
  EXPECT_TRUE(f.lc->Edits()[1].Prefs.RunSSH);

  // The proxy drops the query and passes method and body.
  httpapi::ResponseRecorder px = call("POST", "/api/local/v0/upload-client-metrics?evil=1", "[]");
  EXPECT_EQ(px.code(), 200);
  ASSERT_EQ(f.lc->Proxied().size(), 1u);
  EXPECT_EQ(f.lc->Proxied()[0].url, "http://local-corvaned.sock/localapi/v0/upload-client-metrics");
  EXPECT_EQ(f.lc->Proxied()[0].body, "[]");
  EXPECT_EQ(call("POST", "/api/local/v0/logout", "").code(), 200);

  // No exit-node peers: null.
  httpapi::Request en = webReq("GET", "/api/exit-nodes");
  en.header.Set("Cookie", cookie);
  EXPECT_EQ(f.Do(en).body(), "null\n");
}

// The grant names "subnets" alone, so the calls below show which feature each route asks for and
// that the rest is refused.
TEST(WebAPI, CapabilitiesOfATaggedNodesViewer) {
  WebFixture f;
  taggedViewerWith(f, R"({"canEdit":["subnets"]})");
  const std::string cookie = f.SignIn();
  auto call = [&](std::string method, std::string target, std::string body) {
    httpapi::Request r = withBody(webReq(method, target), std::move(body));
    r.header.Set("Cookie", cookie);
    return f.Do(r);
  };
  httpapi::ResponseRecorder ssh = call("PATCH", "/api/local/v0/prefs", "{\"RunSSHSet\":true,\"RunSSH\":true}");
  EXPECT_EQ(ssh.code(), 401);
  EXPECT_EQ(ssh.body(), "RunSSHSet not allowed\n");
  // Without RunSSHSet no capability is needed.
  EXPECT_EQ(call("PATCH", "/api/local/v0/prefs", "{\"RunSSHSet\":false,\"RunSSH\":true}").code(), 200);
  EXPECT_EQ(call("POST", "/api/routes", "{\"SetExitNode\":true}").body(), "SetExitNode not allowed\n");
  EXPECT_EQ(call("POST", "/api/local/v0/logout", "").body(), "not allowed\n");
  EXPECT_EQ(call("POST", "/api/local/v0/update/check", "").body(), "not allowed\n");
  // The same path that POST was refused: reading the update state needs no grant.
  EXPECT_EQ(call("GET", "/api/local/v0/update/check", "").code(), 200);
  EXPECT_EQ(call("POST", "/api/routes", "{\"SetRoutes\":true,\"AdvertiseRoutes\":[\"10.0.0.0/24\"]}").code(), 200);
  // Two calls got through, the PATCH without RunSSHSet and the routes. The refused ones left no
  // edit.
  EXPECT_EQ(f.lc->Edits().size(), 2u);
}

TEST(WebAPI, NodeData) {
  WebFixture f;
  f.lc->prefs.AdvertiseRoutes = std::vector<netip::Prefix>{netip::MustParsePrefix("10.0.0.0/24"),
                                                           netip::MustParsePrefix("0.0.0.0/0")};
  {
    std::lock_guard l(f.lc->mu);
    f.lc->st.Self->AllowedIPs = views::Slice<netip::Prefix>(std::make_shared<const std::vector<netip::Prefix>>(
        std::vector<netip::Prefix>{netip::MustParsePrefix("10.0.0.0/16")}));
  }
  // Sent without a cookie: in manage mode this route is open to mesh viewers.
  httpapi::ResponseRecorder w = f.Do(webReq("GET", "/api/data"));
  ASSERT_EQ(w.code(), 200) << w.body();
  for (std::string want : {"\"DeviceName\":\"mydevice\"", "\"IPv4\":\"100.64.0.1\"", "\"IPNVersion\":\"1.2.3\"",
                           "\"AdvertisedRoutes\":[{\"Route\":\"10.0.0.0/24\",\"Approved\":false}]",
                           "\"AdvertisingExitNode\":true", "\"UsingExitNode\":null"}) {
    EXPECT_NE(w.body().find(want), std::string::npos) << want << " in " << w.body();
  }
}

TEST(WebLoginModes, RefuseWithoutANASSignIn) {
  // No distribution is set, so the detected one counts; the test expects to run on a machine that
  // is neither of the two NAS kinds.
  WebFixture f("login");
  EXPECT_EQ(f.Do(webReq("GET", "/api/data")).code(), 401);
  EXPECT_EQ(f.Do(webReq("GET", "/api/data")).body(), "not authorized\n");
  EXPECT_EQ(f.Do(withBody(webReq("POST", "/api/up"), "{}")).code(), 401);
  EXPECT_EQ(f.Do(webReq("GET", "/api/auth")).code(), 401);
  EXPECT_EQ(f.Do(webReq("GET", "/api/auth/session/new")).code(), 401);
  EXPECT_EQ(f.srv->sessionCount(), 0u);
  // "/ok" is a page path in login mode.
  EXPECT_EQ(f.Do(webReq("GET", "/ok")).code(), 200);
}

// The NAS's login service: admits "admin" as an administrator and "guest"
// as a user, by session ID.
struct QNAPStub {
  QNAPStub() {
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real address
    // is read back into origin below.
    auto ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    EXPECT_TRUE(ln.ok());
    srv = std::make_unique<httpserve::Server>(*ln, [this](httpapi::ResponseWriter& w, const httpapi::Request& r) {
      {
        // The handler may run on the server's threads while the test reads the list.
        std::lock_guard l(mu);
        seen.push_back(r.path + "?" + r.raw_query);
      }
      const std::string sid = r.FormValue("sid");
      const std::string token = r.FormValue("qtoken");
      // The guest passes the sign-in but is no administrator, so a caller that looked at
      // authPassed alone would let him in. A token works in place of a session ID.
      int passed = sid == "admin-sid" || sid == "guest-sid" || token == "tok" ? 1 : 0;
      int admin = sid == "admin-sid" || token == "tok" ? 1 : 0;
      w.Header().Set("Content-Type", "text/xml");
      // Wraps the numbers in CDATA, so the parser has to read through it; the parsing test below
      // uses plain text.
      w.Write(Sprintf("<?xml version=\"1.0\"?><QDocRoot><authPassed><![CDATA[%d]]></authPassed>"
                      "<isAdmin><![CDATA[%d]]></isAdmin><authSid>s</authSid><errorValue>0</errorValue></QDocRoot>",
                      passed, admin));
    });
    origin = "http://" + srv->Addr().String();
  }
  std::unique_ptr<httpserve::Server> srv;
  std::string origin;
  std::mutex mu;
  std::vector<std::string> seen;
};

// A sign-in needs the user's name together with a session ID or a token; the last two rows each
// lack one half. The guest is known to the service and still refused.
TEST(WebNAS, QNAPAdmitsAdminsOnly) {
  QNAPStub stub;
  WebFixture f("login", [&](ServerSettings& s) {
    s.distro = "qnap";
    s.qnapOrigin = stub.origin;
  });
  const struct {
    std::string cookie;
    int code;
  } cases[] = {
      {"NAS_USER=admin; NAS_SID=admin-sid", 200},
      {"NAS_USER=bob; qtoken=tok", 200},
      {"NAS_USER=guest; NAS_SID=guest-sid", 401},
      {"NAS_USER=mallory; NAS_SID=wrong", 401},
      {"NAS_USER=admin", 401},
      {"NAS_SID=admin-sid", 401},
  };
  for (const auto& c : cases) {
    httpapi::Request r = webReq("GET", "/api/data");
    r.header.Set("Cookie", c.cookie);
    EXPECT_EQ(f.Do(r).code(), c.code) << c.cookie;
  }
  // The start: a stopped node only wants to run; a waiting sign-in URL is
  // handed back at once.
  auto up = [&](std::string body) {
    httpapi::Request u = withBody(webReq("POST", "/api/up"), std::move(body));
    u.header.Set("Cookie", "NAS_USER=admin; NAS_SID=admin-sid");
    return f.Do(u);
  };
  // A stopped node that has signed in before needs no new sign-in, so one edit of WantRunning is
  // all that is expected, with an empty object as the answer.
  f.lc->st.BackendState = "Stopped";
  httpapi::ResponseRecorder started = up("{}");
  EXPECT_EQ(started.code(), 200);
  EXPECT_EQ(started.body(), "{}");
  ASSERT_EQ(f.lc->Edits().size(), 1u);
  EXPECT_TRUE(f.lc->Edits()[0].WantRunningSet && f.lc->Edits()[0].Prefs.WantRunning);
  f.lc->st.AuthURL = "https://control.example/a/xyz";
  EXPECT_EQ(up("{}").body(), "{\"url\":\"https://control.example/a/xyz\"}\n");
  // Cut-off JSON. This handler reports errors as a JSON object rather than plain text.
  httpapi::ResponseRecorder bad = up("{\"Reauthenticate\":");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_TRUE(bad.body().starts_with("{\"error\":")) << bad.body();

  // The sign-in route tells the viewer why he is refused, where the data route in the table above
  // gives 401.
  httpapi::Request r = webReq("GET", "/api/auth");
  r.header.Set("Cookie", "NAS_USER=guest; NAS_SID=guest-sid");
  httpapi::ResponseRecorder a = f.Do(r);
  EXPECT_EQ(a.code(), 401);
  EXPECT_EQ(a.body(), "user is not an admin\n");
  std::lock_guard l(stub.mu);
  ASSERT_FALSE(stub.seen.empty());
  // The second request of the table, bob with his token; the first was the administrator with a
  // session ID.
  EXPECT_EQ(stub.seen[1], "/cgi-bin/authLogin.cgi?qtoken=tok&user=bob");
}

// Plain text content and a negative number are read, and a document that breaks off is an error
// rather than an answer full of zeros.
TEST(WebNAS, QNAPAnswerParsing) {
  Result<qnapAuthResponse> r =
      parseQNAPAuthResponse("<QDocRoot><authPassed>1</authPassed><isAdmin>0</isAdmin><authSid>abc</authSid>"
                            "<errorValue>-3</errorValue></QDocRoot>");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->AuthPassed, 1);
  EXPECT_EQ(r->IsAdmin, 0);
  EXPECT_EQ(r->AuthSID, "abc");
  EXPECT_EQ(r->ErrorValue, -3);
  EXPECT_FALSE(parseQNAPAuthResponse("<QDocRoot><authPassed>").ok());
}

TEST(WebNAS, SynologyRunsTheCheckProgram) {
  char dir[] = "/tmp/webnas-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/authenticate.cgi";
  // Replaces the check program between requests, so one server meets several outcomes; the server
  // starts it afresh for each. The file must be executable, hence the mode.
  auto writeScript = [&](const std::string& body) {
    FILE* fp = fopen(script.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs(("#!/bin/sh\n" + body).c_str(), fp);
    fclose(fp);
    chmod(script.c_str(), 0755);
  };
  WebFixture f("login", [&](ServerSettings& s) {
    s.distro = "synology";
    s.synologyAuthCGI = script;
  });
  // Without a token the page is told to sign in first.
  httpapi::ResponseRecorder a = f.Do(webReq("GET", "/api/auth"));
  EXPECT_NE(a.body().find("\"needsSynoAuth\":true"), std::string::npos) << a.body();
  EXPECT_EQ(f.Do(webReq("GET", "/api/data")).code(), 401);

  httpapi::Request r = webReq("GET", "/api/auth");
  // With a token present the handler goes on to run the check program; without one it stopped at
  // needsSynoAuth above.
  r.header.Set("X-Syno-Token", "t");
  writeScript("echo 'no session' ; exit 1\n");
  httpapi::ResponseRecorder failed = f.Do(r);
  EXPECT_EQ(failed.code(), 401);
  // Two line ends: one from the script's echo, kept as part of its output, and one that the error
  // answer adds.
  EXPECT_EQ(failed.body(), "auth: exit status 1: no session\n\n");
  // The spaces around the name test that it is trimmed before it is looked up.
  writeScript("echo '  nobody  '\n");
  httpapi::ResponseRecorder notAdmin = f.Do(r);
  // Which text follows depends on the machine: one with an administrators group finds that the
  // user is not in it, another does not know the group. Both must refuse.
  EXPECT_EQ(notAdmin.code(), 401);
  EXPECT_TRUE(notAdmin.body() == "not a member of administrators group\n" ||
              notAdmin.body().starts_with("group: unknown group"))
      << notAdmin.body();
  unlink(script.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace halvern::web
