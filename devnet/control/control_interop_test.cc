// devnet-control against reference tools: nghttp posts a map request through
// a bridge that ends Noise, and the zstd tool decodes the answer.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/sprintf.h"
#include "control/controlbase/handshake.h"
#include "control/controlclient/direct.h"
#include "control/qv2021/early_payload.h"
#include "devnet/control/service.h"
#include "devnet/control/sqlite_store.h"
#include "devnet/devca/devca.h"
#include "net/httpclient/message.h"
#include "net/netns/netns.h"
#include "net/netmon/monitor.h"
#include "util/eventbus/eventbus.h"
#include "devnet/control/program_test_util.h"
#include "gtest/gtest.h"
#include "net/netio/socket.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"
#include "runtime/task.h"
#include "types/wire/codec.h"
#include "build_paths.h"

namespace halvern::devcontrol {
namespace {

// A Noise connection to the server as the given machine, early payload
// stripped.
Result<std::shared_ptr<netio::Conn>> DialNoise(netip::AddrPort server, const key::MachinePrivate& m,
                                               const key::MachinePublic& server_key) {
  // The client's first handshake message is made before dialing, since it travels in a header of
  // the upgrade request itself.
  HV_ASSIGN_OR_RETURN(controlbase::ClientInitiation init, controlbase::ClientDeferred(m, server_key, 148));
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Conn> raw, netio::DialTCP(Background(), server));
  // The codec gives a quoted JSON string, and the header wants only what is inside: of the 6
  // characters "AbC=" with its quotes, substr(1, 4) keeps AbC=.
  std::string hs = *wire::Marshal(wire::Bytes(init.message.begin(), init.message.end()));
  hs = hs.substr(1, hs.size() - 2);
  HV_RETURN_IF_ERROR(raw->Write("POST /qv2021 HTTP/1.1\r\nHost: x\r\nUpgrade: corvane-control-protocol\r\n"
                                "Connection: upgrade\r\nX-Corvane-Handshake: " + hs + "\r\n\r\n")
                         .error());
  std::string head;
  // Read one byte at a time so that nothing after the blank line is consumed: what follows belongs
  // to the Noise handshake, which the continuation reads from the same raw connection.
  while (!head.ends_with("\r\n\r\n")) {
    uint8_t b;
    HV_RETURN_IF_ERROR(netio::ReadFull(*raw, std::span(&b, 1)));
    head += static_cast<char>(b);
  }
  if (!head.starts_with("HTTP/1.1 101")) return Errorf("upgrade refused: %q", head);
  HV_ASSIGN_OR_RETURN(std::shared_ptr<controlbase::Conn> noise, init.continuation(Background(), raw));
  // The wrapper takes the early payload out of the stream; nghttp at the far end of the bridge
  // expects HTTP/2 frames only.
  return std::shared_ptr<netio::Conn>(std::make_shared<qv2021::Conn>(noise, nullptr));
}

// Copies one direction until a read or write fails, then closes both connections. That also ends
// the Pump of the other direction, which may be blocked reading the connection this one wrote to.
void Pump(netio::Conn& from, netio::Conn& to) {
  uint8_t buf[16 << 10];
  for (;;) {
    Result<size_t> n = from.Read(buf);
    if (!n.ok() || !to.Write(std::span<const uint8_t>(buf, *n)).ok()) break;
  }
  (void)to.Close();
  (void)from.Close();
}

// nghttp cannot speak Noise, so it talks plain HTTP/2 to a local listener, and a bridge carries
// the bytes over a Noise connection made with the machine key of a registered node.
TEST(DevControlInterop, NghttpPostsAMapRequestAndZstdDecodesTheAnswer) {
  const std::string why = nstest::Unavailable({"nghttp", "zstd"});
  if (!why.empty()) GTEST_SKIP() << why;
  Result<std::unique_ptr<tlstest::CertDir>> dir = tlstest::CertDir::Create();
  ASSERT_TRUE(dir.ok());
  Result<std::unique_ptr<SqliteStore>> store = SqliteStore::Open((*dir)->dir(), logger::Discard);
  ASSERT_TRUE(store.ok());
  Result<std::unique_ptr<Server>> server = Server::New(**store, {.public_url = "http://127.0.0.1"});
  ASSERT_TRUE(server.ok());
  Result<std::unique_ptr<Service>> svc =
      Service::Start(**server, {.addr = netip::MustParseAddr("127.0.0.1"), .http_port = 0, .tls_port = -1});
  ASSERT_TRUE(svc.ok());

  const key::MachinePrivate m = key::NewMachine();
  const key::NodePrivate n = key::NewNode();
  Result<NewAuthKey> k = (*server)->CreateAuthKey("alice@devnet", {.Preauthorized = true});
  ASSERT_TRUE(k.ok());
  NodeRegistration reg{.Machine = m.Public(), .NodeKey = n.Public(), .AuthKey = k->Key};
  // The node goes into the store directly, so the test needs no register request before its map
  // request.
  ASSERT_TRUE((*store)->RegisterNode(reg, Time::Now()).ok());

  Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  TaskGroup pumps;
  // Takes a single connection, which is all one nghttp run needs. If the Noise side cannot be
  // dialed, the accepted connection is closed so that nghttp fails instead of waiting for an
  // answer.
  Task accept = Go("bridge-accept", [&] {
    Result<std::shared_ptr<netio::Conn>> c = (*ln)->Accept();
    if (!c.ok()) return;
    Result<std::shared_ptr<netio::Conn>> noise = DialNoise((*svc)->HTTPAddr(), m, (*server)->NoiseKey());
    if (!noise.ok()) {
      (void)(*c)->Close();
      return;
    }
    // Each pump holds its own shares of both connections, because the accept task returns, and its
    // locals go, while the pumps still run.
    pumps.Go("bridge-up", [c = *c, noise = *noise] { Pump(*c, *noise); });
    pumps.Go("bridge-down", [c = *c, noise = *noise] { Pump(*noise, *c); });
  });

  const std::string body_path = (*dir)->dir() + "/map.json";
  // Without streaming the server answers once and ends the response, which lets nghttp exit. The
  // temporary stream is closed at the end of this statement, so the file is complete before nghttp
  // reads it.
  std::ofstream(body_path) << R"({"Version":148,"Compress":"zstd","NodeKey":")" << n.Public().String()
                           << R"(","Stream":false})";
  const std::string out_path = (*dir)->dir() + "/map.out";
  std::string err;
  // For an http URL nghttp starts HTTP/2 at once, with no TLS or upgrade, so the bridge can pass
  // its bytes through untouched. Run returns an error, hence ASSERT_FALSE for success.
  ASSERT_FALSE(nstest::Run({"nghttp", "-d", body_path, "-H", "content-type: application/json",
                            Sprintf("http://%s/machine/map", (*ln)->LocalAddr().ip.String())},
                           &err, {.stdout_path = out_path}))
      << err;
  const std::string framed = tlstest::ReadFile(out_path);
  ASSERT_GT(framed.size(), 4u);
  // The answer starts with its length in four bytes, lowest first: 2c 01 00 00 is 44 + 256 = 300,
  // so the file must hold 304 bytes. The casts to uint8_t keep a signed char of 0x80 or more from
  // spreading its sign over the higher bits.
  const uint32_t len = static_cast<uint8_t>(framed[0]) | static_cast<uint8_t>(framed[1]) << 8 |
                       static_cast<uint8_t>(framed[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(framed[3])) << 24;
  // Equality also shows that exactly one message came, with nothing after it.
  ASSERT_EQ(len + 4u, framed.size());
  std::ofstream((*dir)->dir() + "/map.zst", std::ios::binary) << framed.substr(4);
  std::string json;
  ASSERT_FALSE(nstest::Run({"zstd", "-dc", (*dir)->dir() + "/map.zst"}, &json));
  corvcfg::MapResponse r;
  ASSERT_FALSE(wire::Unmarshal(json, &r)) << json;
  ASSERT_TRUE(r.Node);
  // The server was given this key only in the request and the store, so finding it shows that the
  // right node was looked up.
  EXPECT_EQ(r.Node->Key, n.Public());

  (void)(*ln)->Close();
  // Joined before the pumps are waited for, since this task is what adds them.
  accept.Join();
  (*svc)->Close();
  (*server)->Close();
  // nghttp's exit closes one end of the bridge; the pump reading it closes both connections, which
  // ends the other pump too.
  pumps.Wait();
}

// The engine's coordination client fetches the keys over each listener and
// registers through its Noise client.
TEST(DevControlInterop, DirectReachesBothPorts) {
  Result<std::unique_ptr<tlstest::CertDir>> dir = tlstest::CertDir::Create();
  ASSERT_TRUE(dir.ok());
  Result<std::unique_ptr<SqliteStore>> store = SqliteStore::Open((*dir)->dir(), logger::Discard);
  ASSERT_TRUE(store.ok());
  // The certificate must cover localhost, the name the https URL below uses.
  Result<devca::ServerCert> cert = devca::LoadOrCreateServerCert(
      (*dir)->dir(), {.host_name = "localhost", .addrs = {netip::MustParseAddr("127.0.0.1")}});
  ASSERT_TRUE(cert.ok());
  Result<std::unique_ptr<Server>> server =
      Server::New(**store, {.public_url = "http://127.0.0.1", .auto_approve_user = "dora@devnet"});
  ASSERT_TRUE(server.ok());
  Result<std::unique_ptr<Service>> svc = Service::Start(
      **server, {.addr = netip::MustParseAddr("127.0.0.1"),
                 .certificate = std::make_shared<tlsconn::KeyPair>(
                     *tlsconn::KeyPair::FromPEM(cert->chain_pem, cert->key_pem))});
  ASSERT_TRUE(svc.ok());

  // Each pass makes a new machine key and node key, so the second registration cannot succeed on
  // what the first left in the store.
  for (const std::string& url : {"http://" + (*svc)->HTTPAddr().String(),
                                 Sprintf("https://localhost:%d", (*svc)->TLSAddr().port())}) {
    auto bus = eventbus::Bus::New();
    controlclient::Options o;
    o.ServerURL = url;
    const key::MachinePrivate m = key::NewMachine();
    o.GetMachinePrivateKey = [m] { return Result<key::MachinePrivate>(m); };
    o.Dialer = std::make_shared<qvdial::Dialer>();
    o.Dialer->SetNetMon(netmon::Monitor::NewStatic());
    o.Bus = bus;
    o.HealthTracker = health::NewTracker(bus);
    o.Logf = logger::Discard;
    // The devnet CA is in no system root store; without this the https pass would fail to verify
    // the server.
    o.ExtraRootCAs = *tlsconn::CertPool::FromPEM(cert->ca_pem);
    Result<std::shared_ptr<controlclient::Direct>> d = controlclient::NewDirect(o);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    // Must come before the comparisons, which read the keys this call obtained.
    ASSERT_FALSE((*d)->fetchServerKeys(Background())) << url;
    EXPECT_EQ((*d)->serverKeys().first, (*server)->LegacyKey()) << url;
    EXPECT_EQ((*d)->serverKeys().second, (*server)->NoiseKey()) << url;
    Result<std::shared_ptr<controlclient::NoiseClient>> nc = (*d)->getNoiseClient();
    ASSERT_TRUE(nc.ok()) << nc.error().Message();

    corvcfg::RegisterRequest reg;
    reg.Version = 148;
    reg.NodeKey = key::NewNode().Public();
    auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
    Result<httpclient::Request> req = httpclient::NewRequest(ctx, "POST", url + "/machine/register");
    ASSERT_TRUE(req.ok());
    req->body = httpapi::StringBody(*wire::Marshal(reg));
    req->content_length = static_cast<int64_t>(wire::Marshal(reg)->size());
    Result<httpclient::Response> res = (*nc)->Do(std::move(*req));
    ASSERT_TRUE(res.ok()) << url << ": " << res.error().Message();
    EXPECT_EQ(res->status_code, 200);
    corvcfg::RegisterResponse rr;
    ASSERT_FALSE(wire::Unmarshal(*httpclient::ReadAll(*res->body, 1 << 20), &rr));
    // The request carries no auth key, so the login can only come from the server's
    // auto_approve_user.
    EXPECT_EQ(rr.Login.LoginName, "dora@devnet") << url;
    cancel();
    EXPECT_FALSE((*d)->Close());
  }
}

// The program in one network namespace, the engine's client in another,
// joined by a veth pair, over TLS with the devnet CA.
//
//   [cs-N: devnet-control 10.78.0.1] --veth-- [cc-N: client 10.78.0.2]
TEST(DevControlInterop, ClientInAnotherNamespace) {
  // Creating namespaces needs rights and tools a machine may lack; the test is then skipped, not
  // failed.
  const std::string why = nstest::Unavailable({"ip"});
  if (!why.empty()) GTEST_SKIP() << "namespace test skipped: " << why;
  // Keeps the namespace names of concurrent runs apart.
  const std::string suffix = nstest::UniqueSuffix();
  auto pair = nstest::CreateNamespacePair("cs-" + suffix, "cc-" + suffix, "10.78.0.1/24", "10.78.0.2/24");
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  const nstest::Namespace& server_ns = pair->a;
  const nstest::Namespace& client_ns = pair->b;
  auto dir = tlstest::CertDir::Create();
  ASSERT_TRUE(dir.ok());
  // Ports are left to the program, so the test learns them from listen.json; the admin listener is
  // off.
  auto proc = nstest::Process::Start(server_ns.ExecArgv(
      {DEVNET_CONTROL_PROGRAM, "--state-dir", (*dir)->dir(), "--hostname", "control.test", "--addr", "10.78.0.1",
       "--http-port", "0", "--tls-port", "0", "--admin-port", "-1", "--auto-approve", "erin@devnet"}));
  ASSERT_TRUE(proc.ok()) << proc.error().Message();
  const std::string listen = (*dir)->dir() + "/listen.json";
  // The program writes this file only after its listeners are up, so a client may connect as soon
  // as it appears.
  ASSERT_TRUE(AwaitListenFile(listen));
  std::map<std::string, std::string> addrs;
  ASSERT_FALSE(wire::Unmarshal(tlstest::ReadFile(listen), &addrs));
  const std::string url = "https://" + addrs["https"];
  const std::string ca = tlstest::ReadFile((*dir)->dir() + "/ca.pem");

  // The client namespace has no default route to bind to.
  netns::SetDisableBindConnToInterface({}, true);
  // Failures come back as an Error because gtest's ASSERT macros return void and cannot be used in
  // a lambda that returns a value.
  Error err = nstest::InNamespace(client_ns.name(), [&]() -> Error {
    auto bus = eventbus::Bus::New();
    controlclient::Options o;
    o.ServerURL = url;
    const key::MachinePrivate m = key::NewMachine();
    o.GetMachinePrivateKey = [m] { return Result<key::MachinePrivate>(m); };
    o.Dialer = std::make_shared<qvdial::Dialer>();
    o.Dialer->SetNetMon(netmon::Monitor::NewStatic());
    o.Bus = bus;
    o.HealthTracker = health::NewTracker(bus);
    o.Logf = logger::Discard;
    HV_ASSIGN_OR_RETURN(o.ExtraRootCAs, tlsconn::CertPool::FromPEM(ca));
    HV_ASSIGN_OR_RETURN(std::shared_ptr<controlclient::Direct> d, controlclient::NewDirect(o));
    HV_RETURN_IF_ERROR(d->fetchServerKeys(Background()));
    HV_ASSIGN_OR_RETURN(std::shared_ptr<controlclient::NoiseClient> nc, d->getNoiseClient());
    corvcfg::RegisterRequest reg;
    reg.Version = 148;
    reg.NodeKey = key::NewNode().Public();
    const std::string body = *wire::Marshal(reg);
    auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
    HV_ASSIGN_OR_RETURN(httpclient::Request req, httpclient::NewRequest(ctx, "POST", url + "/machine/register"));
    req.body = httpapi::StringBody(body);
    req.content_length = static_cast<int64_t>(body.size());
    Result<httpclient::Response> res = nc->Do(std::move(req));
    // From here the outcome is kept, not returned, so that cancel and Close run whether or not the
    // request succeeded.
    Error out;
    if (!res.ok()) {
      out = res.error();
    } else {
      corvcfg::RegisterResponse rr;
      // A failed read becomes an empty text, which cannot yield the expected login and so still
      // ends in an error.
      out = wire::Unmarshal(httpclient::ReadAll(*res->body, 1 << 20).value_or(""), &rr);
      if (!out && rr.Login.LoginName != "erin@devnet") out = Errorf("registered as %q", rr.Login.LoginName);
    }
    cancel();
    (void)d->Close();
    return out;
  });
  // The setting is process-wide; it is turned back before the result is checked so later tests do
  // not inherit it.
  netns::SetDisableBindConnToInterface({}, false);
  EXPECT_FALSE(err) << err.Message();
}

}  // namespace
}  // namespace halvern::devcontrol
