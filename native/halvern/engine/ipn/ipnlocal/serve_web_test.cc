// The serve HTTP handler on a logged-in backend: handler lookup by host,
// port and path, redirects, files below a directory, and the reverse proxy
// against a header-echo backend in Python.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "gtest/gtest.h"
#include "ipn/ipnlocal/serve_glue.h"
#include "ipn/ipnlocal/serve_test_util.h"
#include "net/httpserve/httpserve_test_util.h"
#include "net/netio/socket.h"
#include "platform/nstest/nstest.h"
#include "types/wire/codec.h"

namespace halvern::ipnlocal {
namespace {

using testing::ServeAccess;
using testing::ServeNode;

TEST(ServeWebHelpers, TargetsRedirectsAndHeaderForms) {
  const std::pair<std::string, std::pair<std::string, bool>> targets[] = {
      {"", {"", false}},
      {"unix:/run/x.sock", {"unix:/run/x.sock", false}},
      {"http://h:1/p", {"http://h:1/p", false}},
      {"https://h", {"https://h", false}},
      {"https+insecure://h:8443", {"https://h:8443", true}},
      {"3000", {"http://127.0.0.1:3000", false}},
      {"localhost:3000", {"http://localhost:3000", false}},
  };
  // Pairs are compared whole, so the insecure flag is checked with the URL; only the
  // "https+insecure" row expects true.
  for (const auto& [in, want] : targets) EXPECT_EQ(expandProxyArg(in), want) << in;

  const std::pair<std::string, std::pair<int, std::string>> redirects[] = {
      {"301:https://${HOST}${REQUEST_URI}", {301, "https://${HOST}${REQUEST_URI}"}},
      {"399:/x", {399, "/x"}},
      {"2xy:/x", {302, "2xy:/x"}},
      {"200:/x", {302, "200:/x"}},
      {"/plain", {302, "/plain"}},
      {"301", {302, "301"}},
  };
  // "399:/x" sits on the upper edge of the accepted codes. "2xy:/x" fails the digit test and
  // "200:/x" the range test, and both keep their whole text with 302.
  for (const auto& [in, want] : redirects) EXPECT_EQ(parseRedirectWithCode(in), want) << in;

  EXPECT_EQ(encCorvaneHeaderValue("alice@example.com"), "alice@example.com");
  // ë is the bytes C3 AB and ü is C3 BC, each written as "=XX"; the space turns into "_".
  EXPECT_EQ(encCorvaneHeaderValue("Zoë Müller"), "=?utf-8?q?Zo=C3=AB_M=C3=BCller?=");
  EXPECT_EQ(encCorvaneHeaderValue("bad \xff name"), "");
  EXPECT_EQ(encCorvaneHeaderValue("\xc0\xaf"), "");  // overlong
  // The content is 40 + 6 + 40 = 86 characters, as é takes two escapes of three. The first word
  // takes 40 + 6 + 17 = 63, which makes exactly 75 with its markers, and the other 23 go to a
  // second word.
  const std::string longName(40, 'x');
  const std::string enc = encCorvaneHeaderValue(longName + "é" + longName);
  size_t start = 0;
  int words = 0;
  while (start < enc.size()) {
    size_t end = enc.find(' ', start);
    if (end == std::string::npos) end = enc.size();
    EXPECT_LE(end - start, 75u) << enc;
    EXPECT_TRUE(enc.substr(start, end - start).starts_with("=?utf-8?q?")) << enc;
    ++words;
    // Steps over the single space between words; after the last word start passes enc.size() and
    // the loop ends.
    start = end + 1;
  }
  EXPECT_EQ(words, 2) << enc;
}

// A served node: "node.devnet.corvnet.invalid" on port 80 with peers of each kind.
class ServeWebTest : public ::testing::Test {
 protected:
  static constexpr const char* kHost = "node.devnet.corvnet.invalid";

  void SetUp() override {
    // The process id separates test processes running side by side, and the counter separates the
    // tests within one process.
    dir_ = ::testing::TempDir() + "serveweb" + std::to_string(::getpid()) + "_" + std::to_string(counter_++);
    ASSERT_EQ(std::system(("rm -rf " + dir_ + " && mkdir -p " + dir_ + "/root/docs/a " + dir_ + "/secret").c_str()), 0);
    // 300 bytes make the file longer than the 100-byte range that the curl test asks for.
    Write(dir_ + "/root/docs/a/b.txt", std::string(300, 'b'));
    Write(dir_ + "/root/f.txt", "file\n");
    Write(dir_ + "/secret/s.txt", "secret\n");
    // One link leads out of the served directory and the other stays inside it, so the tests can
    // tell a refused escape (404) from a link that is followed (200).
    ASSERT_EQ(::symlink((dir_ + "/secret/s.txt").c_str(), (dir_ + "/root/docs/escape.txt").c_str()), 0);
    ASSERT_EQ(::symlink("a/b.txt", (dir_ + "/root/docs/inside.txt").c_str()), 0);
    node_ = std::make_unique<ServeNode>();
    // The suffix is what lets a request for the bare host "node" match kHost.
    ServeAccess::setNetworkSuffix(*node_->b, "devnet.corvnet.invalid");
    SetPeers();
  }
  void TearDown() override {
    // The backend goes before the directory, so nothing of the node is still using the files when
    // they are removed.
    node_.reset();
    (void)std::system(("rm -rf " + dir_).c_str());
  }

  static void Write(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

  void SetPeers() {
    // Each peer drives one case of the identity headers: a name that needs encoding, a tagged
    // device (the final true) that gets no user headers, and a name with invalid UTF-8 that is
    // sent empty.
    testing::SetServePeers(*node_->b, {{2, "100.64.0.2", 10, "zoe@example.com", "Zoë Müller"},
                                       {3, "100.64.0.3", 11, "tagged-devices", "Tagged Devices", true},
                                       {4, "100.64.0.4", 12, "bad@example.com", "bad \xff name"}});
  }

  // Serves `handlers` (mount point to JSON of a handler) on kHost:80.
  void Configure(const std::map<std::string, std::string>& handlers, const std::string& extra = "") {
    // The JSON is joined by hand without escaping, so mount points and handler texts must already
    // be valid inside it. `extra` lands in the top-level object after "Web" and must begin with a
    // comma when it is used.
    std::string js = "{\"TCP\":{\"80\":{\"HTTP\":true}},\"Web\":{\"" + std::string(kHost) + ":80\":{\"Handlers\":{";
    bool first = true;
    for (const auto& [mp, h] : handlers) {
      if (!first) js += ",";
      first = false;
      js += "\"" + mp + "\":" + h;
    }
    js += "}}}" + extra + "}";
    ipn::ServeConfig sc;
    // Unmarshal and SetServeConfig return an error that tests true on failure, hence ASSERT_FALSE.
    // The helper returns void because gtest's fatal assertions need that.
    ASSERT_FALSE(wire::Unmarshal(js, &sc)) << js;
    ASSERT_FALSE(node_->b->SetServeConfig(sc, "")) << js;
  }

  // Calls the web handler directly with no socket, so it must supply the context that a served
  // connection would carry. `src` decides which peer the request seems to come from.
  httpapi::ResponseRecorder Get(const std::string& path, const std::string& host = kHost,
                                const std::string& src = "100.64.0.2:4000", bool funnel = false,
                                httpapi::Header header = {}) {
    httpapi::Request r;
    // Splits at the first "?". Without one, q is npos and substr returns the whole path, leaving
    // raw_query empty.
    const size_t q = path.find('?');
    r.path = path.substr(0, q);
    if (q != std::string::npos) r.raw_query = path.substr(q + 1);
    r.host = host;
    r.header = std::move(header);
    auto c = std::make_shared<serveHTTPContext>();
    c->SrcAddr = *netip::ParseAddrPort(src);
    c->DestPort = 80;
    // A non-null Revira is what marks the request as public ingress; the ingress peer itself is
    // left empty.
    if (funnel) c->Revira = std::make_shared<funnelFlow>(funnelFlow{kHost, {}});
    r.ctx = serveHTTPContextKey.WithValue(Background(), std::shared_ptr<const serveHTTPContext>(c));
    httpapi::ResponseRecorder w;
    serveGlue::serveWebHandler(*node_->b, w, r);
    return w;
  }

  static std::string Text(const char* t) { return std::string("{\"Text\":\"") + t + "\"}"; }

  std::string dir_;
  std::unique_ptr<ServeNode> node_;
  static inline int counter_ = 0;
};

TEST_F(ServeWebTest, MountPointsAndHosts) {
  // The table mixes mounts with and without a trailing slash. "/api/" covers the paths below it
  // but not "/apix", which falls back to "/", while "/f.txt" names a single file.
  Configure({{"/", Text("root")},
             {"/api/", Text("api")},
             {"/docs/", "{\"Path\":\"" + dir_ + "/root/docs\"}"},
             {"/f.txt", "{\"Path\":\"" + dir_ + "/root/f.txt\"}"}});
  struct Case {
    std::string path;
    int code;
    std::string body;  // prefix; empty: not checked
  };
  // "/docs" without its slash is redirected to the directory mount. "/f.txt/x" gets 404 rather
  // than the root text, so a file mount also claims the paths below it.
  const Case cases[] = {
      {"/", 200, "root"},
      {"/api/v1/x", 200, "api"},
      {"/apix", 200, "root"},
      {"/docs", 302, ""},
      {"/docs/a/b.txt", 200, "bbb"},
      {"/docs/inside.txt", 200, "bbb"},
      {"/docs/escape.txt", 404, "404 page not found"},
      {"/docs/../../secret/s.txt", 200, "root"},  // cleaned to /secret/s.txt
      {"/f.txt", 200, "file"},
      {"/f.txt/x", 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    auto w = Get(c.path);
    EXPECT_EQ(w.code(), c.code) << c.path << " " << w.body();
    if (!c.body.empty()) {
      EXPECT_TRUE(w.body().starts_with(c.body)) << c.path << " " << w.body();
    }
  }
  EXPECT_EQ(Get("/docs").sent_header().Get("Location"), "/docs/");
  // The listing shows a directory with a trailing slash in both the link and its text.
  EXPECT_NE(Get("/docs/").body().find("<a href=\"a/\">a/</a>"), std::string::npos) << Get("/docs/").body();
  // A bare name gets the network's suffix; a port in Host yields to the
  // connection's.
  EXPECT_EQ(Get("/", "node").body(), "root");
  EXPECT_EQ(Get("/", "node:8080").body(), "root");
  // "other" gets the suffix as well, but no handlers are configured under that name.
  EXPECT_EQ(Get("/", "other").code(), 404);
  // No request context: not found.
  httpapi::Request bare;
  httpapi::ResponseRecorder w;
  serveGlue::serveWebHandler(*node_->b, w, bare);
  EXPECT_EQ(w.code(), 404);
}

TEST_F(ServeWebTest, RedirectsAndEmptyHandlers) {
  // These rows cover a valid code, two prefixes that are not codes, a handler with no action, and
  // a Unix proxy target with no socket path.
  Configure({{"/r", "{\"Redirect\":\"301:https://${HOST}${REQUEST_URI}\"}"},
             {"/odd", "{\"Redirect\":\"2xy:/t\"}"},
             {"/ok", "{\"Redirect\":\"200:/t\"}"},
             {"/empty", "{}"},
             {"/noproxy", "{\"Proxy\":\"unix:\"}"}});
  auto w = Get("/r?q=1");
  EXPECT_EQ(w.code(), 301);
  // ${REQUEST_URI} expands to the path together with the query, so "?q=1" survives the redirect.
  EXPECT_EQ(w.sent_header().Get("Location"), std::string("https://") + kHost + "/r?q=1");
  for (const char* p : {"/odd", "/ok"}) {
    w = Get(p);
    EXPECT_EQ(w.code(), 302) << p;
    // The rejected prefix stays part of the target, so the location still ends in ":/t" instead of
    // being just "/t".
    EXPECT_TRUE(w.sent_header().Get("Location").ends_with(":/t")) << w.sent_header().Get("Location");
  }
  w = Get("/empty");
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), "empty handler\n");
  w = Get("/noproxy");
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), "unknown proxy destination\n");
}

// Accepts loopback connections and serves each with the port-80 handler, as
// the serve listeners do.
class LoopbackServe {
 public:
  // Port 0 lets the system pick a free port, which Addr() then reports. `src` stands in for the
  // loopback peer address, so the handler sees a peer known to the backend.
  LoopbackServe(LocalBackend& b, const std::string& src) {
    ln_ = *netio::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    accept_ = Go("test-accept", [this, &b, src] {
      for (;;) {
        auto c = ln_->Accept();
        // Closing the listener makes Accept fail, and that is how this loop ends.
        if (!c.ok()) return;
        TCPHandler h = serveGlue::tcpHandlerForServe(b, 80, *netip::ParseAddrPort(src), nullptr);
        if (!h) {
          (*c)->Close();
          continue;
        }
        // The handler and the connection are captured by value, because the task outlives this
        // turn of the loop.
        conns_.Go("test-conn", [h, c = *c] { (void)h(c); });
      }
    });
  }
  ~LoopbackServe() {
    // The order matters: closing the listener ends the accept loop, joining it ensures that no
    // further connection tasks start, and only then can the wait cover them all.
    ln_->Close();
    accept_.Join();
    conns_.Wait();
  }
  netio::Addr Addr() const { return ln_->LocalAddr(); }

 private:
  std::shared_ptr<netio::Listener> ln_;
  Task accept_;
  TaskGroup conns_;
};

TEST_F(ServeWebTest, FilesWithCurlRangesAndConditionals) {
  if (!httpserve::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  Configure({{"/docs/", "{\"Path\":\"" + dir_ + "/root/docs\"}"}, {"/f.txt", "{\"Path\":\"" + dir_ + "/root/f.txt\"}"}});
  LoopbackServe srv(*node_->b, "100.64.0.2:4000");
  for (const std::string path : {"/docs/a/b.txt", "/f.txt"}) {
    auto full = httpserve::Curl(srv.Addr(), path, {"-H", std::string("Host: ") + kHost});
    ASSERT_EQ(full.code, 200) << path;
    // For the 300-byte file this is a true part. "/f.txt" has only 5 bytes, so the range is cut to
    // the file's end; the answer is still 206, and substr(0, 100) likewise yields the whole body.
    auto part = httpserve::Curl(srv.Addr(), path, {"-H", std::string("Host: ") + kHost, "-r", "0-99"});
    EXPECT_EQ(part.code, 206) << path;
    EXPECT_EQ(part.body, full.body.substr(0, 100)) << path;
    const std::string lm = full.Header("last-modified");
    ASSERT_NE(lm, "<none>");
    // Returning the server's own timestamp means the file counts as unmodified, so 304 is
    // expected.
    auto cond = httpserve::Curl(srv.Addr(), path, {"-H", std::string("Host: ") + kHost, "-H", "If-Modified-Since: " + lm});
    EXPECT_EQ(cond.code, 304) << path;
  }
  // The link out of the directory is refused over a real connection too, not just in direct
  // handler calls.
  EXPECT_EQ(httpserve::Curl(srv.Addr(), "/docs/escape.txt", {"-H", std::string("Host: ") + kHost}).code, 404);
}

// A Python backend that answers every request with its header as JSON.
class EchoBackend {
 public:
  EchoBackend() : port_(nstest::FreeLoopbackPort()) {
    // The script takes its port from argv[1]. It sends Content-Length because HTTP/1.1 keeps the
    // connection open, and the client needs to know where the body ends.
    const std::string script = R"(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = json.dumps({"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)";
    auto p = nstest::Process::Start({"python3", "-c", script, std::to_string(port_)});
    if (p.ok()) proc_ = std::move(*p);
    // Python needs time to start listening, so this tries to connect up to 300 times, 20 ms apart,
    // about 6 seconds of waiting. It returns on the first success.
    for (int i = 0; i < 300; ++i) {
      if (netio::DialTCP(Background(), netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port_)).ok()) return;
      ::usleep(20000);
    }
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  nstest::Process proc_;
};

// The header values the backend saw under name, as JSON lists.
std::vector<std::string> Seen(const std::string& body, const std::string& name) {
  std::vector<std::string> out;
  // Matches the default spacing of json.dumps, as in ["Host", "value"]. The name is compared with
  // its case, so it must be spelled as it was sent.
  const std::string key = "[\"" + name + "\", \"";
  // Collects every occurrence, so a header sent twice gives two entries and comparing with a
  // one-element vector also proves there is no duplicate. Values are returned still JSON-escaped.
  for (size_t i = body.find(key); i != std::string::npos; i = body.find(key, i + 1)) {
    const size_t start = i + key.size();
    out.push_back(body.substr(start, body.find("\"]", start) - start));
  }
  return out;
}

TEST_F(ServeWebTest, ProxyHeadersAgainstEchoBackend) {
  EchoBackend echo;
  const std::string port = std::to_string(echo.port());
  // "/app/" and "/app" are separate mounts with different targets, so the checks at the end can
  // tell a prefix match from an exact one.
  Configure({{"/", "{\"Proxy\":\"" + port + "\"}"}, {"/app/", "{\"Proxy\":\"http://127.0.0.1:" + port + "/base\"}"},
             {"/app", "{\"Proxy\":\"http://127.0.0.1:" + port + "/base?x=1\"}"}});
  // The client sends its own identity, capability and forwarding headers; the backend must see the
  // proxy's values or none at all.
  httpapi::Header forged;
  forged.Set("Corvane-User-Login", "mallory");
  forged.Set("Corvane-App-Capabilities", "{\"forged\":[]}");
  forged.Set("X-Forwarded-For", "6.6.6.6");
  auto w = Get("/hello", kHost, "100.64.0.2:4000", false, forged);
  ASSERT_EQ(w.code(), 200) << w.body();
  const std::string& b = w.body();
  EXPECT_EQ(Seen(b, "X-Forwarded-Host"), std::vector<std::string>{kHost});
  EXPECT_EQ(Seen(b, "X-Forwarded-For"), std::vector<std::string>{"100.64.0.2"});
  // Get leaves TLS false in the context, so no protocol header is added.
  EXPECT_TRUE(Seen(b, "X-Forwarded-Proto").empty());
  EXPECT_EQ(Seen(b, "Host"), std::vector<std::string>{kHost});
  EXPECT_EQ(Seen(b, "Corvane-User-Login"), std::vector<std::string>{"zoe@example.com"});
  EXPECT_EQ(Seen(b, "Corvane-User-Name"), std::vector<std::string>{"=?utf-8?q?Zo=C3=AB_M=C3=BCller?="});
  EXPECT_EQ(Seen(b, "Corvane-User-Profile-Pic"), std::vector<std::string>{"https://pics.example/10"});
  // This handler lists no accepted capabilities, so the header is absent altogether, including the
  // value the client sent.
  EXPECT_TRUE(Seen(b, "Corvane-App-Capabilities").empty());
  EXPECT_NE(b.find("\"path\": \"/hello\""), std::string::npos) << b;

  const std::string bad = Get("/", kHost, "100.64.0.4:1").body();
  // An invalid name still sends the header with an empty value, unlike the tagged device below,
  // for which the header is absent.
  EXPECT_EQ(Seen(bad, "Corvane-User-Name"), std::vector<std::string>{""});
  const std::string tagged = Get("/", kHost, "100.64.0.3:1").body();
  EXPECT_TRUE(Seen(tagged, "Corvane-User-Login").empty());
  EXPECT_TRUE(Seen(tagged, "Corvane-User-Name").empty());
  // Public ingress from an address that belongs to no configured peer: the request is marked with
  // "?1" and carries no login, while the client's address is still forwarded.
  const std::string funnel = Get("/", kHost, "203.0.113.5:1", true).body();
  EXPECT_EQ(Seen(funnel, "Corvane-Revira-Request"), std::vector<std::string>{"?1"});
  EXPECT_TRUE(Seen(funnel, "Corvane-User-Login").empty());
  EXPECT_EQ(Seen(funnel, "X-Forwarded-For"), std::vector<std::string>{"203.0.113.5"});

  // Mount points against a target path.
  EXPECT_NE(Get("/app/x?q=2").body().find("\"path\": \"/base/x?q=2\""), std::string::npos) << Get("/app/x?q=2").body();
  // Under "/app/" the mount prefix is replaced by the target path, so "/app/" becomes "/base/" and
  // "/app/x" becomes "/base/x".
  EXPECT_NE(Get("/app/").body().find("\"path\": \"/base/\""), std::string::npos) << Get("/app/").body();
  // An exact match on "/app" adds no trailing slash, and the query comes from the configured
  // target.
  EXPECT_NE(Get("/app").body().find("\"path\": \"/base?x=1\""), std::string::npos) << Get("/app").body();
}

TEST_F(ServeWebTest, AppCapabilitiesAreFiltered) {
  EchoBackend echo;
  Configure({{"/", "{\"Proxy\":\"" + std::to_string(echo.port()) +
                       "\",\"AcceptAppCaps\":[\"example.com/cap/web\",\"example.com/cap/none\"]}"},
             {"/plain/", "{\"Proxy\":\"" + std::to_string(echo.port()) + "\"}"}});
  // The first peer holds one accepted capability and one that the handler does not list; the other
  // peer holds only the unlisted one. "example.com/cap/none" is accepted but granted to nobody.
  testing::GrantServeCaps(*node_->b, "100.64.0.1/32",
                          {{"100.64.0.2", {{"example.com/cap/web", R"({"role":"admin"})"}, {"example.com/cap/other", "1"}}},
                           {"100.64.0.4", {{"example.com/cap/other", "1"}}}});
  httpapi::Header forged;
  forged.Set("Corvane-App-Capabilities", R"({"forged":[]})");
  struct Case {
    std::string path, src;
    bool funnel;
    std::vector<std::string> want;
  };
  // The wanted text has backslashes because Seen returns it as escaped in the backend's JSON. Note
  // the difference between "{}", a header that is sent with nothing granted, and an empty list,
  // where no header arrives.
  const Case cases[] = {
      {"/", "100.64.0.2:1", false, {R"({\"example.com/cap/web\":[{\"role\":\"admin\"}]})"}},
      {"/", "100.64.0.4:1", false, {"{}"}},
      {"/", "203.0.113.5:1", true, {}},        // public ingress: never
      {"/plain/", "100.64.0.2:1", false, {}},  // the handler accepts none
  };
  for (const Case& c : cases) {
    auto w = Get(c.path, kHost, c.src, c.funnel, forged);
    ASSERT_EQ(w.code(), 200) << c.src << " " << w.body();
    EXPECT_EQ(Seen(w.body(), "Corvane-App-Capabilities"), c.want) << c.path << " " << c.src << " " << w.body();
  }
}

// Configuration updates replace the proxy table while requests read it
// without the backend lock; for ThreadSanitizer.
TEST_F(ServeWebTest, ProxyTableSwapsRaceRequests) {
  EchoBackend echo;
  const std::string port = std::to_string(echo.port());
  // Three spellings of one backend: each is a different proxy target text, yet any of them can
  // answer with 200.
  const std::string targets[] = {port, "http://127.0.0.1:" + port, "http://localhost:" + port};
  std::atomic<bool> done{false};
  std::atomic<int> ok{0};
  Configure({{"/", "{\"Proxy\":\"" + targets[0] + "\"}"}});
  TaskGroup readers;
  for (int r = 0; r < 3; ++r) {
    readers.Go("proxy-race-reader", [&] {
      while (!done.load()) {
        // Each call builds its own request and recorder, so the readers share only the backend,
        // the flag and the counter.
        auto w = Get("/race");
        // A request that took a proxy just retired gets 503.
        EXPECT_TRUE(w.code() == 200 || w.code() == 503) << w.code() << " " << w.body();
        if (w.code() == 200) ok.fetch_add(1);
      }
    });
  }
  // Makes at least 200 swaps and goes on until some request has succeeded, so the readers really
  // overlap the updates. Starting at 1 makes the first swap leave targets[0], and i % 3 changes
  // the target every time.
  for (int i = 1; i <= 200 || ok.load() == 0; ++i) {
    Configure({{"/", "{\"Proxy\":\"" + targets[i % 3] + "\"}"}});
    // Bounds the loop when no request ever succeeds; the final check then reports it.
    if (i > 20000) break;
  }
  // Must be set before the wait, since the readers loop until they see it.
  done = true;
  readers.Wait();
  EXPECT_GT(ok.load(), 0);
}

TEST_F(ServeWebTest, UnixSocketTargetsAndRetiredProxies) {
  if (std::system("command -v socat >/dev/null") != 0) {
    GTEST_SKIP() << "socat is not installed";
  }
  EchoBackend echo;
  const std::string sock = dir_ + "/echo.sock";
  // socat links the Unix socket to the Python backend's TCP port; "fork" lets it go on accepting
  // after the first connection.
  auto socat = nstest::Process::Start(
      {"socat", "UNIX-LISTEN:" + sock + ",fork", "TCP:127.0.0.1:" + std::to_string(echo.port())});
  ASSERT_TRUE(socat.ok());
  // Waits up to about 6 seconds for the socket file to appear, as socat creates it only after it
  // has started.
  for (int i = 0; i < 300 && ::access(sock.c_str(), F_OK) != 0; ++i) ::usleep(20000);
  Configure({{"/", "{\"Proxy\":\"unix:" + sock + "\"}"}});
  auto w = Get("/u");
  ASSERT_EQ(w.code(), 200) << w.body();
  // A socket path is no host name, so the backend sees "localhost" as Host and learns the
  // requested host from X-Forwarded-Host.
  EXPECT_EQ(Seen(w.body(), "Host"), std::vector<std::string>{"localhost"});
  EXPECT_EQ(Seen(w.body(), "X-Forwarded-Host"), std::vector<std::string>{kHost});

  // A retired proxy answers 503.
  Configure({{"/", Text("gone")}});
  // The new configuration takes effect at once: the same path is now answered by the text handler.
  EXPECT_EQ(Get("/u").body(), "gone");
  // Takes a proxy straight from the glue, so it can be closed and then called while this test
  // still holds it.
  auto p = serveGlue::proxyHandlerForBackend(*node_->b, "unix:" + sock);
  ASSERT_TRUE(p.ok());
  (*p)->close();
  httpapi::ResponseRecorder rec;
  // A bare request without a connection context is enough, as a closed proxy is expected to answer
  // 503 whatever is asked.
  httpapi::Request r;
  (*p)->ServeHTTP(rec, r);
  EXPECT_EQ(rec.code(), 503);
  EXPECT_EQ(rec.body(), "proxy is closed\n");
  // Both targets must fail when the proxy is built: one has no socket path, the other an IPv6
  // bracket that is never closed.
  EXPECT_FALSE(serveGlue::proxyHandlerForBackend(*node_->b, "unix:").ok());
  EXPECT_FALSE(serveGlue::proxyHandlerForBackend(*node_->b, "http://[bad").ok());
}

}  // namespace
}  // namespace halvern::ipnlocal
