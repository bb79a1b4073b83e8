// File: devnet/control/server_test_util.h
//
// For tests of the server against the engine's Noise HTTP/2 client over
// loopback TCP: the server and its service on a SQLite store in a temporary
// directory, test nodes with their own machine and node keys, and a long
// poll read message by message.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/sprintf.h"
#include "control/qv2021/client.h"
#include "corvcfg/register.h"
#include "devnet/control/server.h"
#include "devnet/control/service.h"
#include "devnet/control/sqlite_store.h"
#include "devnet/devca/devca.h"
#include "gtest/gtest.h"
#include "net/httpclient/message.h"
#include "net/netio/socket.h"
#include "net/netmon/monitor.h"
#include "types/wire/codec.h"
#include "util/httpbody/httpbody.h"
#include "util/zstdframe/zstdframe.h"

namespace halvern::devcontrol {

// Bounds each PostJSON call and the whole life of a MapStream, not the single reads within them.
inline constexpr Duration kTestTimeout = 30 * kSecond;

// Owns everything one test server needs, each part pointing at those declared before it: the
// service uses the server, and the server uses `front` or, when that is null, `store`.
// Heap-allocated by StartHarness, which fills it step by step; an early return there destroys a
// half-filled one, so the destructor has to cope with null members and an empty `dir`.
struct Harness {
  std::string dir;
  std::unique_ptr<SqliteStore> store;
  // The store the server uses, when not `store` itself.
  std::unique_ptr<Store> front;
  std::unique_ptr<Server> server;
  std::unique_ptr<Service> svc;
  std::string ca_pem;

  // Users go before what they use. The resets are explicit because members would otherwise be
  // destroyed only after this body, when remove_all had already deleted the directory under an
  // open database.
  ~Harness() {
    svc.reset();
    server.reset();
    front.reset();
    store.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string URL() const { return "http://" + svc->HTTPAddr().String(); }
  // The TLS port is requested as 0, so the real one is known only from the running service. The
  // host is "localhost" to match the certificate's host name.
  std::string TLSURL() const { return Sprintf("https://localhost:%d", svc->TLSAddr().port()); }
};

// `wrap`: makes the store the server uses from the harness's own.
inline std::unique_ptr<Harness> StartHarness(ServerOptions opts,
                                             const std::function<std::unique_ptr<Store>(Store&)>& wrap = nullptr) {
  auto h = std::make_unique<Harness>();
  // A directory of its own: every harness of this process gets a new one.
  std::string tmpl = ::testing::TempDir() + "/devcontrol-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so `tmpl` holds the real path only after this call.
  if (!mkdtemp(tmpl.data())) return nullptr;
  h->dir = tmpl;
  Result<std::unique_ptr<SqliteStore>> st = SqliteStore::Open(h->dir, logger::Discard);
  if (!st.ok()) return nullptr;
  h->store = std::move(*st);
  Result<devca::ServerCert> cert = devca::LoadOrCreateServerCert(
      h->dir, {.host_name = "localhost", .addrs = {netip::MustParseAddr("127.0.0.1")}});
  if (!cert.ok()) return nullptr;
  h->ca_pem = cert->ca_pem;
  Result<tlsconn::KeyPair> pair = tlsconn::KeyPair::FromPEM(cert->chain_pem, cert->key_pem);
  if (!pair.ok()) return nullptr;
  // The server needs its public URL, port included, before the service that listens on it can
  // exist. Binding port 0 lets the system pick a free port; the number is noted and the listener
  // closed so that the service can bind it.
  Result<std::shared_ptr<netio::Listener>> probe = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  if (!probe.ok()) return nullptr;
  const uint16_t port = (*probe)->LocalAddr().ip.port();
  (void)(*probe)->Close();
  opts.public_url = Sprintf("http://127.0.0.1:%d", port);
  // `wrap` gets a reference to the store held by the harness, which outlives the wrapper it
  // returns.
  if (wrap) h->front = wrap(*h->store);
  Result<std::unique_ptr<Server>> srv = Server::New(h->front ? *h->front : *h->store, std::move(opts));
  if (!srv.ok()) return nullptr;
  h->server = std::move(*srv);
  Result<std::unique_ptr<Service>> svc = Service::Start(
      *h->server, {.addr = netip::MustParseAddr("127.0.0.1"), .http_port = port, .tls_port = 0,
                   .certificate = std::make_shared<tlsconn::KeyPair>(std::move(*pair))});
  if (!svc.ok()) return nullptr;
  h->svc = std::move(*svc);
  return h;
}

struct TestNode {
  key::MachinePrivate machine = key::NewMachine();
  key::NodePrivate node = key::NewNode();
  std::shared_ptr<qv2021::Client> client;
  ~TestNode() {
    if (client) client->Close();
  }
};

// Needs a started harness, since the URL and the server's Noise key are read from it. The node is
// not registered yet; that takes a Register call. Returns null if the client can't be made.
inline std::unique_ptr<TestNode> NewTestNode(const Harness& h, bool tls = false) {
  auto n = std::make_unique<TestNode>();
  qv2021::ClientOpts o;
  o.ServerURL = tls ? h.TLSURL() : h.URL();
  o.PrivKey = n->machine;
  o.ServerPubKey = h.server->NoiseKey();
  o.Dialer = std::make_shared<qvdial::Dialer>();
  o.Dialer->SetNetMon(netmon::Monitor::NewStatic());
  o.Logf = logger::Discard;
  // The test CA is in no system root store, so the client must be given it explicitly.
  if (tls) o.ExtraRootCAs = *tlsconn::CertPool::FromPEM(h.ca_pem);
  Result<std::shared_ptr<qv2021::Client>> c = qv2021::NewClient(o);
  if (!c.ok()) return nullptr;
  n->client = *c;
  return n;
}

// A status of 0 means no response arrived, and `body` then holds the error text instead of a
// response body.
struct Answer {
  int status = 0;
  std::string body;
};

template <typename T>
Answer PostJSON(TestNode& n, const std::string& method, const std::string& path, const T& body) {
  auto [ctx, cancel] = WithTimeout(Background(), kTestTimeout);
  Result<httpclient::Response> res = n.client->DoWithBody(ctx, method, path, body, n.node.Public());
  Answer a;
  if (!res.ok()) {
    cancel();
    a.body = res.error().Message();
    return a;
  }
  a.status = res->status_code;
  // Reads at most 4 MiB (4 << 20 = 4194304 bytes); a failed read gives an empty body but keeps the
  // status. The context is cancelled only afterwards, as the body is read under it.
  a.body = httpclient::ReadAll(*res->body, 4 << 20).value_or("");
  cancel();
  return a;
}

inline corvcfg::RegisterRequest RegReq(const TestNode& n, const std::string& auth_key = "",
                                       const std::string& host = "") {
  corvcfg::RegisterRequest r;
  r.Version = 148;
  r.NodeKey = n.node.Public();
  // With an empty key, Auth stays unset rather than being sent with an empty value.
  if (!auth_key.empty()) r.Auth = corvcfg::RegisterResponseAuth{.AuthKey = auth_key};
  corvcfg::Hostinfo hi;
  hi.Hostname = host.empty() ? "box" : host;
  r.Hostinfo = hi;
  return r;
}

// Failed expectations are recorded but don't stop the test, so the caller still gets a response
// object and has to check its Error field itself.
inline corvcfg::RegisterResponse Register(TestNode& n, const corvcfg::RegisterRequest& req) {
  Answer a = PostJSON(n, "POST", "/machine/register", req);
  corvcfg::RegisterResponse r;
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(wire::Unmarshal(a.body, &r)) << a.body;
  return r;
}

// The default key is reusable, which lets StartPollingPair register two nodes with it. On failure
// the result is "", which RegReq turns into a request without Auth.
inline std::string NewKey(Harness& h, AuthKeyOptions opts = {.Reusable = true, .Preauthorized = true}) {
  Result<NewAuthKey> k = h.server->CreateAuthKey("alice@devnet", opts);
  EXPECT_TRUE(k.ok());
  return k.ok() ? k->Key : "";
}

// A long poll: each Next is one decoded message.
class MapStream {
 public:
  static std::unique_ptr<MapStream> Open(TestNode& n, corvcfg::MapRequest req) {
    auto s = std::unique_ptr<MapStream>(new MapStream);
    auto [ctx, cancel] = WithTimeout(httpbody::WithMaxSize(Background(), 0), kTestTimeout);
    // Stored before the request is made, so the destructor has a function to call even when Open
    // returns null.
    s->cancel_ = cancel;
    Result<httpclient::Response> res = n.client->DoWithBody(ctx, "POST", "/machine/map", req, n.node.Public());
    if (!res.ok()) return nullptr;
    s->res_ = std::move(*res);
    return s;
  }
  ~MapStream() { cancel_(); }
  int status() const { return res_.status_code; }

  // The next message's JSON.
  Result<std::string> NextJSON() {
    HV_ASSIGN_OR_RETURN(std::string head, ReadN(4));
    // The length prefix is little-endian: bytes 2C 01 00 00 give 44 + 1 * 256 = 300. The top byte
    // is widened to uint32_t before its shift, because as an int a value of 0x80 or more would
    // reach the sign bit.
    const uint32_t n = static_cast<uint8_t>(head[0]) | static_cast<uint8_t>(head[1]) << 8 |
                       static_cast<uint8_t>(head[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(head[3])) << 24;
    HV_ASSIGN_OR_RETURN(std::string frame, ReadN(n));
    std::string json;
    HV_RETURN_IF_ERROR(zstdframe::AppendDecode(json, frame));
    return json;
  }
  Result<corvcfg::MapResponse> Next() {
    HV_ASSIGN_OR_RETURN(std::string json, NextJSON());
    corvcfg::MapResponse r;
    HV_RETURN_IF_ERROR(wire::Unmarshal(json, &r));
    return r;
  }
  // The next message that is not a keep-alive.
  Result<corvcfg::MapResponse> NextChange() {
    // Ends only on a real change or an error from Next; skipped keep-alives are lost to the
    // caller.
    for (;;) {
      HV_ASSIGN_OR_RETURN(corvcfg::MapResponse r, Next());
      if (!r.KeepAlive) return r;
    }
  }

 private:
  MapStream() = default;
  // Collects exactly n bytes, since one Read may return fewer. The buffer never exceeds what is
  // still missing, so no byte of the next message is consumed. For n = 150000 with full reads, the
  // chunks are 65536, 65536 and 18928.
  Result<std::string> ReadN(size_t n) {
    std::string out;
    while (out.size() < n) {
      std::vector<uint8_t> buf(std::min<size_t>(n - out.size(), 64 << 10));
      HV_ASSIGN_OR_RETURN(size_t got, res_.body->Read(buf));
      out.append(reinterpret_cast<const char*>(buf.data()), got);
    }
    return out;
  }
  httpclient::Response res_;
  CancelFunc cancel_;
};

inline corvcfg::MapRequest PollReq(const TestNode& n, bool stream = true) {
  corvcfg::MapRequest r;
  r.Version = 148;
  // NextJSON always decompresses with zstd, so the two must agree.
  r.Compress = "zstd";
  r.KeepAlive = true;
  r.NodeKey = n.node.Public();
  r.Stream = stream;
  return r;
}

// Nodes "a" and "b" registered with one key, and a's map stream open past
// its first map: where the map fan-out tests start.
struct PollingPair {
  // `sa` is declared last and so destroyed first: the poll is cancelled before a's client is
  // closed.
  std::unique_ptr<TestNode> a, b;
  std::unique_ptr<MapStream> sa;
};

inline std::optional<PollingPair> StartPollingPair(Harness& h) {
  const std::string k = NewKey(h);
  PollingPair p{NewTestNode(h), NewTestNode(h), nullptr};
  if (!p.a || !p.b) return std::nullopt;
  if (!Register(*p.a, RegReq(*p.a, k, "a")).Error.empty()) return std::nullopt;
  if (!Register(*p.b, RegReq(*p.b, k, "b")).Error.empty()) return std::nullopt;
  p.sa = MapStream::Open(*p.a, PollReq(*p.a));
  // Consumes the first message, so a test's next read on `sa` returns something sent after it.
  if (!p.sa || !p.sa->Next().ok()) return std::nullopt;
  return p;
}

}  // namespace halvern::devcontrol
