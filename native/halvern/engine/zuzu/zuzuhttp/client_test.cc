/*
 * Exercises the relay client over loopback against a test relay, and against hand-made listeners
 * where a case needs a server that stalls, refuses or drops. RegionClientTest repeats its cases
 * for IPv4 and IPv6 and for two ways to trust the relay: a certificate pin in the node, or the
 * relay's CA as an extra root. Node, Region and NewClient build the inputs, and MustRecv reads
 * messages through RecvDetail. Tests that advance a fake clock first poll until the expected
 * timers are armed, because time advanced too early would not count towards them.
 */
#include "zuzu/zuzuhttp/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "envknob/envknob.h"
#include "net/netio/socket.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "qvtime/fake_clock.h"
#include "runtime/task.h"
#include "zuzu/zuzuhttp/meta_cert.h"

namespace halvern::zuzuhttp {
namespace {

using devzuzu::TestRelay;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

corvcfg::ZUZUNode Node(std::string name, const netip::AddrPort& at) {
  corvcfg::ZUZUNode n;
  n.Name = std::move(name);
  n.RegionID = corvcfg::ZUZURegionID(1);
  n.HostName = std::string(devzuzu::kTestHostName);
  // The other family off: the test host name must never reach a resolver.
  n.IPv4 = at.addr().Is4() ? at.addr().String() : "none";
  n.IPv6 = at.addr().Is4() ? "none" : at.addr().String();
  n.ZUZUPort = at.port();
  return n;
}

// ID 1 and code "test" appear in the expected error texts as "region 1 (test)".
corvcfg::ZUZURegion Region(std::vector<corvcfg::ZUZUNode> nodes) {
  corvcfg::ZUZURegion r;
  r.RegionID = corvcfg::ZUZURegionID(1);
  r.RegionCode = "test";
  // Nodes is an optional list of optional entries. The emplace makes the list present even when no
  // node is passed in.
  auto& list = r.Nodes.emplace();
  for (auto& n : nodes) list.emplace_back(std::move(n));
  return r;
}

// kHashPin writes the relay's cert_name into each node; kDevnetCA leaves the nodes as they are and
// adds the relay's CA to the client's roots.
enum class Trust { kHashPin, kDevnetCA };

std::unique_ptr<Client> NewClient(const TestRelay& relay, corvcfg::ZUZURegion region, Trust trust,
                                  key::NodePrivate priv = key::NewNode()) {
  if (trust == Trust::kHashPin) {
    for (auto& n : *region.Nodes) {
      if (n) n->CertName = relay.tls.cert_name;
    }
  }
  // The lambda keeps its own copy, taken after the pins were filled in, so each connect sees the
  // same nodes.
  auto c = Client::NewRegionClient(priv, {}, netmon::Monitor::NewStatic(), [region] { return region; });
  if (trust == Trust::kDevnetCA) c->TLSConfig.root_cas = *tlsconn::CertPool::FromPEM(relay.tls.ca_pem);
  return c;
}

// Returns the next message, which must be a T; keep-alives are skipped because they may come in
// between. A receive error or another kind marks the test failed but does not stop it, and yields
// a default T. A returned ReceivedPacket points into the read buffer, so use its data before the
// next receive.
template <typename T>
T MustRecv(Client& c, int* gen = nullptr) {
  for (;;) {
    Client::Received r = c.RecvDetail();
    EXPECT_FALSE(r.err) << r.err.Message();
    if (r.err) return T{};
    if (gen) *gen = r.gen;
    if (std::holds_alternative<zuzu::KeepAliveMessage>(r.msg)) continue;
    const T* t = std::get_if<T>(&r.msg);
    EXPECT_NE(t, nullptr) << "message kind " << r.msg.index();
    return t ? *t : T{};
  }
}

struct Param {
  std::string addr;
  Trust trust;
};
// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in its
// output.
void PrintTo(const Param& p, std::ostream* os) {
  *os << p.addr << (p.trust == Trust::kHashPin ? " hash pin" : " devnet CA");
}

class RegionClientTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    auto r = TestRelay::Start(GetParam().addr);
    if (!r.ok() && GetParam().addr == "::1") GTEST_SKIP() << "no IPv6 loopback: " << r.error().Message();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    relay_ = std::move(*r);
  }
  corvcfg::ZUZURegion Good() const { return Region({Node("n1", relay_->service->TLSAddr())}); }
  std::unique_ptr<Client> New(corvcfg::ZUZURegion region, key::NodePrivate priv = key::NewNode()) {
    return NewClient(*relay_, std::move(region), GetParam().trust, priv);
  }

  // Outlives the clients, which are locals of the test bodies and so are destroyed first.
  std::unique_ptr<TestRelay> relay_;
};

TEST_P(RegionClientTest, TwoClientsExchangePackets) {
  const key::NodePrivate ka = key::NewNode(), kb = key::NewNode();
  auto a = New(Good(), ka), b = New(Good(), kb);
  // b connects first, so that the relay knows its key by the time a's packet arrives.
  ASSERT_FALSE(b->Connect(Background()));
  EXPECT_EQ(b->ServerPublicKey(), relay_->key.Public());
  // Server info is the first message on a new connection and has to be read before the packet can
  // be.
  MustRecv<zuzu::ServerInfoMessage>(*b);

  // a never called Connect: Send dials by itself.
  ASSERT_FALSE(a->Send(kb.Public(), Bytes("over the relay")));
  auto p = MustRecv<zuzu::ReceivedPacket>(*b);
  EXPECT_EQ(p.source, ka.Public());
  EXPECT_EQ(std::vector<uint8_t>(p.data.begin(), p.data.end()), Bytes("over the relay"));
  ASSERT_FALSE(b->Send(ka.Public(), Bytes("back")));
  // a's own server info has been waiting since its Send dialed, ahead of b's reply.
  MustRecv<zuzu::ServerInfoMessage>(*a);
  EXPECT_EQ(MustRecv<zuzu::ReceivedPacket>(*a).source, kb.Public());
  EXPECT_TRUE(a->LocalAddr().ok());
}

TEST_P(RegionClientTest, NodeWalkSkipsSTUNOnlyAndDeadNodes) {
  // A port nobody listens on: take one and give it back.
  netip::AddrPort dead;
  {
    auto l = netio::ListenTCP(netip::AddrPort(relay_->service->TLSAddr().addr(), 0));
    ASSERT_TRUE(l.ok());
    dead = (*l)->LocalAddr().ip;
  }
  corvcfg::ZUZUNode stun_only = Node("stun", relay_->service->TLSAddr());
  stun_only.STUNOnly = true;
  // The good node comes last, so Connect succeeds only by passing over the STUN-only node and then
  // the refused dial.
  auto c = New(Region({stun_only, Node("dead", dead), Node("good", relay_->service->TLSAddr())}));
  ASSERT_FALSE(c->Connect(Background()));

  auto none = New(Region({stun_only}));
  // The text shows the layers in order: the caller, the region being connected to, then the cause.
  EXPECT_EQ(none->Connect(Background()).Message(),
            "zuzuhttp.Client.Connect connect to region 1 (test): no non-STUNOnly nodes for region 1 (test)");
}

TEST_P(RegionClientTest, DroppedConnectionComesBackWithNextGeneration) {
  const key::NodePrivate k = key::NewNode();
  auto c = New(Good(), k);
  int gen = 0;
  // Receiving dials on demand, and the first connection of a client is generation 1.
  MustRecv<zuzu::ServerInfoMessage>(*c, &gen);
  EXPECT_EQ(gen, 1);
  const netip::AddrPort old_local = *c->LocalAddr();
  // Another connection of the same key makes the server drop this one.
  auto other = New(Good(), k);
  ASSERT_FALSE(other->Connect(Background()));
  // Messages sent before the drop may still arrive, so the loop reads on until the error itself.
  Client::Received r = c->RecvDetail();
  while (!r.err) r = c->RecvDetail();
  EXPECT_EQ(r.gen, 1);  // the error names the connection that failed
  // Dropping the connection does not touch the state snapshot, and no new dial has started yet.
  EXPECT_EQ(*c->LocalAddr(), old_local);  // kept until the next connect
  // This call finds no client, dials again and reads the new connection's server info, hence
  // generation 2.
  MustRecv<zuzu::ServerInfoMessage>(*c, &gen);
  EXPECT_EQ(gen, 2);
}

TEST_P(RegionClientTest, PingWaitsForItsPong) {
  auto c = New(Good());
  // Neither Ping nor SendPong dials, so without a connection both fail at once, each with its own
  // text.
  EXPECT_EQ(c->Ping(Background()).Message(), "client not connected");
  EXPECT_EQ(c->SendPong({}).Message(), "not connected");
  ASSERT_FALSE(c->Connect(Background()));
  // A pong nobody waits for is handed to the reader.
  ASSERT_FALSE(c->SendPing({1, 1, 1, 1, 1, 1, 1, 1}));
  MustRecv<zuzu::ServerInfoMessage>(*c);
  // Ping did not register this data, so RecvDetail returns the pong instead of consuming it.
  EXPECT_EQ(MustRecv<zuzu::PongMessage>(*c).data, (zuzu::PingData{1, 1, 1, 1, 1, 1, 1, 1}));

  // Ping is answered only while some task runs RecvDetail. The loop ends with the error that Close
  // brings about, which lets Join return.
  Task reader = Go("reader", [&] {
    while (!c->RecvDetail().err) {
    }
  });
  EXPECT_FALSE(c->Ping(Background()));
  ASSERT_FALSE(c->Close());
  reader.Join();

  // After Close each of these calls reports the same error, those that would otherwise dial
  // included.
  EXPECT_EQ(c->Close(), ErrClientClosed());
  EXPECT_EQ(c->Send(key::NewNode().Public(), Bytes("x")), ErrClientClosed());
  EXPECT_EQ(c->RecvDetail().err, ErrClientClosed());
  EXPECT_EQ(c->SendPing({}), ErrClientClosed());
  EXPECT_EQ(c->SendPong({}), ErrClientClosed());
  EXPECT_EQ(c->LocalAddr().error(), ErrClientClosed());
}

INSTANTIATE_TEST_SUITE_P(Loopback, RegionClientTest,
                         ::testing::Values(Param{"127.0.0.1", Trust::kHashPin}, Param{"127.0.0.1", Trust::kDevnetCA},
                                           Param{"::1", Trust::kHashPin}, Param{"::1", Trust::kDevnetCA}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in parameter
                           // names, so "::1" is spelled IPv6; one result is IPv4HashPin.
                           return std::string(info.param.addr == "::1" ? "IPv6" : "IPv4") +
                                  (info.param.trust == Trust::kHashPin ? "HashPin" : "DevnetCA");
                         });

TEST(RegionClientCloseTest, CloseDuringDialReturnsAtOnce) {
  // A TCP listener that accepts and then says nothing: the TLS handshake
  // waits until Close ends the connect.
  auto l = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(l.ok());
  auto c = Client::NewRegionClient(key::NewNode(), {}, netmon::Monitor::NewStatic(),
                                   [at = (*l)->LocalAddr().ip] { return Region({Node("silent", at)}); });
  // Room for one result, so the connecting task can finish before the test gets round to reading
  // it.
  Chan<Error> result(1);
  Task connect = Go("connect", [&] { result.Send(c->Connect(Background())); });
  // Once Accept returns, the dial has reached the listener, so Close hits a connect in progress
  // and not one yet to start. Keeping accepted in scope holds the connection open.
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted.ok());
  ASSERT_FALSE(c->Close());
  Error err;
  ASSERT_EQ(Select(Recv(result, &err)), 0);
  connect.Join();
  // Dial puts its context's error before the one from the closed connection. Only the front part
  // is compared, as the rest depends on where the handshake was cut off.
  EXPECT_NE(err.Message().find("zuzuhttp.Client.Connect connect to region 1 (test): context canceled"),
            std::string::npos)
      << err.Message();
}

TEST(RegionClientTrustTest, ForeignRelayKeyCertificateFirstIsRefused) {
  auto relay = TestRelay::Start("127.0.0.1");
  ASSERT_TRUE(relay.ok());
  // An attacker's "zuzukey" certificate (from a relay of its own, whose key
  // it shares) signs the handshake, with the real chain behind it.
  auto dir = tlstest::CertDir::Create();
  ASSERT_TRUE(dir.ok());
  auto own = devzuzu::LoadOrCreateTLS((*dir)->dir(), std::string(devzuzu::kTestHostName), {},
                                      key::NewNode().Public());
  ASSERT_TRUE(own.ok()) << own.error().Message();
  const std::string end = "-----END CERTIFICATE-----\n";
  // Drops the first certificate of the chain by cutting just after its end marker, and keeps what
  // follows: the "zuzukey" certificate.
  const std::string attacker_meta = own->chain_pem.substr(own->chain_pem.find(end) + end.size());
  // The private key belongs to the certificate placed first. The relay's real chain follows it, so
  // both the pinned certificate and the one issued by the CA are present, only not in the leaf's
  // place.
  auto pair = tlsconn::KeyPair::FromPEM(attacker_meta + (*relay)->tls.chain_pem, own->key_pem);
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  auto svc = devzuzu::Service::Start(*(*relay)->server,
                                     {.addr = netip::MustParseAddr("127.0.0.1"),
                                      .http_port = -1,
                                      .stun_port = -1,
                                      .certificate = std::make_shared<tlsconn::KeyPair>(std::move(*pair))});
  ASSERT_TRUE(svc.ok());
  // Both kinds of trust have to refuse: each must judge the certificate that comes first and not
  // accept a match further back.
  for (Trust trust : {Trust::kHashPin, Trust::kDevnetCA}) {
    auto c = NewClient(**relay, Region({Node("n1", (*svc)->TLSAddr())}), trust);
    EXPECT_TRUE(c->Connect(Background())) << "trust " << static_cast<int>(trust);
  }
  (*svc)->Close();
}

TEST(RegionClientUpgradeTest, RefusedUpgradeReportsStatusAndBody) {
  // A TLS server with no meta certificate (so no fast start) that answers
  // the upgrade with 200.
  auto relay = TestRelay::Start("127.0.0.1");
  ASSERT_TRUE(relay.ok());
  const std::string& chain = (*relay)->tls.chain_pem;
  const std::string end = "-----END CERTIFICATE-----\n";
  // Keeps the chain up to and including the first end marker, that is the leaf alone. The relay's
  // pin still matches it, so the handshake passes and the client sends the full upgrade request.
  auto pair = tlsconn::KeyPair::FromPEM(chain.substr(0, chain.find(end) + end.size()), (*relay)->tls.key_pem);
  auto l = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(pair.ok() && l.ok());
  const auto cert = std::make_shared<tlsconn::KeyPair>(std::move(*pair));
  Task server = Go("refuser", [&] {
    auto raw = (*l)->Accept();
    if (!raw.ok()) return;
    auto tls = tlsconn::Server(*raw, {.certificate = cert});
    if (!tls.ok() || (*tls)->Handshake()) return;
    std::vector<uint8_t> buf(4096);
    std::string head;
    // A read may return only part of the request, so the loop collects input until the blank line
    // that ends the head.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = (*tls)->Read(buf);
      if (!n.ok()) return;
      head.append(buf.begin(), buf.begin() + *n);
    }
    (void)(*tls)->Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nnope!");
    (*tls)->Close();
  });
  auto c = NewClient(**relay, Region({Node("n1", (*l)->LocalAddr().ip)}), Trust::kHashPin);
  // The five bytes announced by Content-Length are quoted after the status line's text.
  EXPECT_EQ(c->Connect(Background()).Message(),
            "zuzuhttp.Client.Connect connect to region 1 (test): GET failed: status 200 OK: \"nope!\"");
  server.Join();
}

TEST(RegionClientRateTest, RateLimitedSendKeepsTheConnection) {
  auto relay = TestRelay::Start("127.0.0.1", {.token_bucket_bytes_per_second = 1,
                                              .token_bucket_bytes_burst = 100});
  ASSERT_TRUE(relay.ok());
  auto c = NewClient(**relay, Region({Node("n1", (*relay)->service->TLSAddr())}), Trust::kHashPin);
  // Has to come before the sends: the client learns the limit from this message.
  MustRecv<zuzu::ServerInfoMessage>(*c);  // installs the limit
  const std::vector<uint8_t> pkt(63);    // 100 bytes framed
  // 63 bytes of payload and 37 of framing use up the burst of 100 exactly. At 1 byte per second
  // the next 100 bytes would take about 100 seconds to refill, so the second send is dropped.
  ASSERT_FALSE(c->Send(key::NewNode().Public(), pkt));
  Error dropped = c->Send(key::NewNode().Public(), pkt);
  EXPECT_TRUE(Is(dropped, zuzu::ErrRateLimited())) << dropped.Message();
  // Still connected: a ping goes out on the same connection.
  EXPECT_FALSE(c->SendPing({}));
}

TEST(DialRegionTLSTest, HandshakeOnlyUnderTheNodeRules) {
  auto relay = TestRelay::Start("127.0.0.1");
  ASSERT_TRUE(relay.ok());
  // This client has no region function; the region is passed to DialRegionTLS directly.
  auto c = Client::NewNetcheckClient({}, netmon::Monitor::NewStatic());
  corvcfg::ZUZUNode good = Node("n1", (*relay)->service->TLSAddr());
  good.CertName = (*relay)->tls.cert_name;

  Result<RegionTLSConn> conn = c->DialRegionTLS(Background(), Region({good}));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(conn->node.Name, "n1");
  EXPECT_EQ(conn->tls->State().version, tlsconn::kVersionTLS13);
  // The caller owns the connections it is given, so the test closes this one itself.
  conn->tls->Close();

  corvcfg::ZUZUNode stun_only = good;
  stun_only.STUNOnly = true;
  EXPECT_EQ(c->DialRegionTLS(Background(), Region({stun_only})).error().Message(),
            "dialRegion(1): no non-STUNOnly nodes for region 1 (test)");
  // A pin of another certificate fails the handshake itself.
  corvcfg::ZUZUNode wrong_pin = good;
  wrong_pin.CertName = "sha256-raw:" + std::string(64, '0');
  Result<RegionTLSConn> refused = c->DialRegionTLS(Background(), Region({wrong_pin}));
  ASSERT_FALSE(refused.ok());
  // Only dial failures carry the "dialRegion" prefix; a handshake error comes as it is.
  EXPECT_EQ(refused.error().Message().find("dialRegion"), std::string::npos) << refused.error().Message();

  // A context that has already ended must fail the call even though the node is good.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(c->DialRegionTLS(ctx, Region({good})).ok());
}

TEST(RegionClientClockTest, PingWaitsAtMostFiveSecondsOrTheCallersDeadline) {
  auto relay = TestRelay::Start("127.0.0.1");
  ASSERT_TRUE(relay.ok());
  struct Case {
    Duration caller_deadline;
    Duration gives_up_after;
  };
  // With 10 s from the caller, Ping's own limit of 5 s comes first; with 1 s from the caller, that
  // one does.
  for (const Case& tc : {Case{10 * kSecond, 5 * kSecond}, Case{kSecond, kSecond}}) {
    auto clock = qvtime::FakeClock::New();
    auto c = NewClient(**relay, Region({Node("n1", (*relay)->service->TLSAddr())}), Trust::kHashPin);
    c->Clock = clock;
    ASSERT_FALSE(c->Connect(Background()));
    // Built on the fake clock, so this deadline counts as a pending timer and moves only with
    // Advance.
    auto [ctx, cancel] = WithTimeout(Background(), tc.caller_deadline, *clock);
    // Nobody reads: the server's pong is never seen.
    Chan<Error> result(1);
    Task ping = Go("ping", [&, ctx = ctx] { result.Send(c->Ping(ctx)); });
    // Ping arms a deadline of its own only when it comes before the caller's.
    const size_t timers = tc.caller_deadline > kPingTimeout ? 2 : 1;
    // Polls in real time for up to about 2 s. If the clock moved before Ping armed its limit, the
    // 5 s would be counted from a later start and the checks below would be off.
    for (int i = 0; i < 2000 && clock->PendingTimers() < timers; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(clock->PendingTimers(), timers);
    // Stops 1 ms short, at 4.999 s or 0.999 s, to show that Ping is still waiting; the next step
    // of 1 ms reaches the limit exactly.
    clock->Advance(tc.gives_up_after - kMillisecond);
    // Timers fire inside Advance: still armed means Ping has not given up.
    EXPECT_EQ(clock->PendingTimers(), timers);
    clock->Advance(kMillisecond);
    Error err;
    ASSERT_TRUE(result.Recv(&err));
    EXPECT_TRUE(err) << "after " << tc.gives_up_after.count();
    ping.Join();
    cancel();
  }
}

TEST(RegionClientClockTest, PreferredIPv6WinsBeforeIPv4IsEverDialed) {
  auto relay = TestRelay::Start("::1");
  if (!relay.ok()) GTEST_SKIP() << "no IPv6 loopback: " << relay.error().Message();
  const uint16_t port = (*relay)->service->TLSAddr().port();
  // An IPv4 listener on the same port notices any IPv4 attempt.
  const int v4 = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The IPv6 relay already has this port number. Something else may hold it on IPv4, in which case
  // the test cannot observe anything and skips.
  if (bind(v4, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(v4, 4) != 0) {
    close(v4);
    GTEST_SKIP() << "IPv4 port " << port << " taken";
  }
  corvcfg::ZUZUNode n = Node("n1", (*relay)->service->TLSAddr());
  // Node turned IPv4 off for an IPv6 relay; turning it on gives the dial two addresses to race.
  n.IPv4 = "127.0.0.1";
  n.CertName = (*relay)->tls.cert_name;
  struct PreferV6 final : AddressFamilySelector {
    bool PreferIPv6() const override { return true; }
  };
  {
    auto c = Client::NewRegionClient(key::NewNode(), {}, netmon::Monitor::NewStatic(), [r = Region({n})] { return r; });
    c->Clock = qvtime::FakeClock::New();  // never advanced: IPv4's head start never ends
    c->SetAddressFamilySelector(std::make_shared<PreferV6>());
    ASSERT_FALSE(c->Connect(Background()));
    EXPECT_TRUE(c->LocalAddr()->addr().Is6());
  }  // waits for the IPv4 attempt to give up
  // The listener is non-blocking, so accept fails at once when nobody has connected. The client is
  // gone by now, so no attempt of its own can arrive later.
  EXPECT_LT(accept(v4, nullptr, nullptr), 0);
  close(v4);
}

// Carries bytes between two connections until either side ends.
std::vector<Task> ForwardBothWays(std::shared_ptr<netio::Conn> a, std::shared_ptr<netio::Conn> b) {
  auto copy = [](std::shared_ptr<netio::Conn> from, std::shared_ptr<netio::Conn> to) {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      Result<size_t> n = from->Read(buf);
      if (!n.ok() || !to->Write(std::span(buf.data(), *n)).ok()) break;
    }
    // Either direction may end first. Closing both connections also ends the other task's blocked
    // read.
    from->Close();
    to->Close();
  };
  std::vector<Task> tasks;
  // Captured by value, so the tasks keep the connections and the copy function after this function
  // has returned.
  tasks.push_back(Go("fwd-out", [=] { copy(a, b); }));
  tasks.push_back(Go("fwd-in", [=] { copy(b, a); }));
  return tasks;
}

TEST(RegionClientFlightTest, OneDialServesEveryCallerAndOthersGoOnMeanwhile) {
  auto relay = TestRelay::Start("127.0.0.1");
  ASSERT_TRUE(relay.ok());
  // The node is a listener the test holds: the dial stays in its TLS
  // handshake until the test forwards it to the relay.
  auto l = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(l.ok());
  auto c = NewClient(**relay, Region({Node("n1", (*l)->LocalAddr().ip)}), Trust::kHashPin);
  // Room for both results, so neither task blocks before the test reads them.
  Chan<Error> connected(2);
  Task first = Go("connect-1", [&] { connected.Send(c->Connect(Background())); });
  // Once this returns, the first connect is waiting in its TLS handshake, so the calls below run
  // while a dial is in flight.
  auto held = (*l)->Accept();
  ASSERT_TRUE(held.ok());
  Task second = Go("connect-2", [&] { connected.Send(c->Connect(Background())); });

  // None of these needs the connection being dialed, so none waits for it.
  EXPECT_EQ(c->SendPing({}).Message(), "client not connected");
  EXPECT_EQ(c->SendPong({}).Message(), "not connected");
  EXPECT_TRUE(c->ServerPublicKey().IsZero());
  EXPECT_EQ(c->LocalAddr().error().Message(), "client not connected");
  // Changes the flag after the dial copied it, so Lead has to announce it once the connection
  // stands.
  c->NotePreferred(true);
  Error early;
  // Nothing has answered the handshake yet, so neither connect may have returned.
  EXPECT_FALSE(connected.TryRecv(&early)) << early.Message();

  auto upstream = netio::DialTCP(Background(), (*relay)->service->TLSAddr());
  ASSERT_TRUE(upstream.ok());
  // TLS runs end to end through the forwarder, so the relay's pin holds although the client dialed
  // the listener.
  std::vector<Task> fwd = ForwardBothWays(*held, *upstream);
  for (int i = 0; i < 2; i++) {
    Error err;
    ASSERT_TRUE(connected.Recv(&err));
    EXPECT_FALSE(err) << err.Message();
  }
  first.Join();
  second.Join();
  EXPECT_EQ(c->ServerPublicKey(), (*relay)->key.Public());
  int gen = 0;
  MustRecv<zuzu::ServerInfoMessage>(*c, &gen);
  EXPECT_EQ(gen, 1);  // one connection for both callers
  // Closing the client ends its side of the forwarded connection, and so the forwarding tasks
  // joined below.
  ASSERT_FALSE(c->Close());
  (*l)->Close();
  for (Task& t : fwd) t.Join();
}

TEST(RegionClientFlightTest, FirstNodeOfTheRegionMayBeAbsent) {
  auto relay = TestRelay::Start("127.0.0.1");
  ASSERT_TRUE(relay.ok());
  corvcfg::ZUZURegion r = Region({Node("n1", (*relay)->service->TLSAddr())});
  // An absent entry at the front: both the walk over the nodes and the search for the ideal node
  // have to step over it.
  r.Nodes->insert(r.Nodes->begin(), std::nullopt);
  auto c = NewClient(**relay, r, Trust::kHashPin);
  EXPECT_FALSE(c->Connect(Background()));
  corvcfg::ZUZURegion none;
  none.RegionID = corvcfg::ZUZURegionID(1);
  none.RegionCode = "test";
  // The list is present but its one entry is absent, which gives "no nodes" and not the message
  // about STUN-only ones.
  none.Nodes.emplace().emplace_back(std::nullopt);
  auto empty = Client::NewRegionClient(key::NewNode(), {}, netmon::Monitor::NewStatic(), [none] { return none; });
  EXPECT_EQ(empty->Connect(Background()).Message(),
            "zuzuhttp.Client.Connect connect to region 1 (test): no nodes for region 1 (test)");
}

// A resolver that knows one name and holds every other lookup until its
// context ends, noting the deadline it was given.
class HoldingResolver final : public netio::SystemResolver {
 public:
  HoldingResolver(std::string name, netip::Addr addr) : name_(std::move(name)), addr_(addr) {}
  Result<std::vector<netip::Addr>> LookupNetIP(const Context& ctx, const std::string& host) override {
    if (host == name_) return std::vector<netip::Addr>{addr_};
    // Reported before the wait, so the test can check the deadline of a lookup that gets no
    // answer.
    held_deadline.Send(ctx.Deadline());
    (void)Select(Recv(ctx.Done()));
    return ctx.Err();
  }
  // Buffered, so a lookup can leave its deadline here while nobody is reading.
  Chan<std::optional<Time>> held_deadline{4};

 private:
  const std::string name_;
  const netip::Addr addr_;
};

TEST(RegionClientResolveTest, NamesResolveWithinTheNodeDeadline) {
  auto relay = TestRelay::Start("127.0.0.1");
  ASSERT_TRUE(relay.ok());
  const netip::AddrPort at = (*relay)->service->TLSAddr();
  // Nodes known by name alone (IPv6 off); the first name never resolves.
  corvcfg::ZUZUNode stalled = Node("stalled", at), good = Node("good", at);
  stalled.HostName = "stalled.test";
  stalled.IPv4 = good.IPv4 = "";
  // Knows only the good node's host name, so the lookup for stalled.test is the one held.
  auto resolver = std::make_shared<HoldingResolver>(std::string(devzuzu::kTestHostName), at.addr());
  auto c = NewClient(**relay, Region({stalled, good}), Trust::kHashPin);
  c->Resolver = resolver;
  const Time start = Time::Now();
  ASSERT_FALSE(c->Connect(Background()));
  std::printf("connected after %.2f s (the first node's lookup held for its 1.5 s)\n",
              std::chrono::duration<double>(Time::Now().Sub(start)).count());
  std::optional<Time> deadline;
  // No wait is needed: the walk passed through the held lookup before it reached the good node.
  ASSERT_TRUE(resolver->held_deadline.TryRecv(&deadline));
  ASSERT_TRUE(deadline.has_value());
  EXPECT_FALSE(deadline->After(Time::Now()));  // ended before the connect did
  // Half the connect time-out is 5 s. The node's 1.5 s deadline lies well before that, while the
  // connect's 10 s would lie after it.
  EXPECT_FALSE(deadline->After(start.Add(kConnectTimeout / 2)));  // the node's deadline, not the connect's
}

TEST(RegionClientBackoffTest, DialsFollowTheBackoffWhateverTheSendRate) {
  auto relay = TestRelay::Start("127.0.0.1");
  ASSERT_TRUE(relay.ok());
  // While down, the node's address takes connections and drops them at once.
  auto down = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(down.ok());
  std::atomic<int> dials{0};
  Task dropper = Go("dropper", [&] {
    for (;;) {
      auto conn = (*down)->Accept();
      if (!conn.ok()) return;
      // Counted before the close, because the close is what fails the client's dial and lets the
      // test go on to read the count.
      dials++;
      (*conn)->Close();
    }
  });
  std::atomic<bool> up{false};
  const corvcfg::ZUZURegion down_region = Region({Node("n1", (*down)->LocalAddr().ip)});
  const corvcfg::ZUZURegion up_region = Region({Node("n1", (*relay)->service->TLSAddr())});
  // The region is chosen anew at each dial, so setting up redirects the next one. The captured
  // locals are declared before c and so outlive it.
  auto c = Client::NewRegionClient(key::NewNode(), {}, netmon::Monitor::NewStatic(),
                                   [&] { return up ? up_region : down_region; });
  c->TLSConfig.root_cas = *tlsconn::CertPool::FromPEM((*relay)->tls.ca_pem);
  auto clock = qvtime::FakeClock::New();
  c->Clock = clock;
  // Taken at generation 0, before any connection exists, so it has to end with the first one.
  const Context woken = c->ConnectedSince(0);

  // Time stands still: one dial, whatever the number of packets.
  for (int i = 0; i < 200; i++) {
    Error err = c->Send(key::NewNode().Public(), Bytes("x"));
    ASSERT_TRUE(err);
    // The first send makes the dial and returns its failure; from the second on, the error is that
    // of the back-off.
    if (i > 0) {
      EXPECT_NE(err.Message().find("zuzuhttp.Client.Send: next dial in "), std::string::npos) << err.Message();
    }
  }
  EXPECT_EQ(dials.load(), 1);

  // A reader waits out the back-off instead of failing; the relay is back
  // when it ends.
  Chan<Client::Received> received(1);
  Task reader = Go("reader", [&] { received.Send(c->RecvDetail()); });
  // Waits until the reader has armed its back-off timer. Advancing earlier would let the back-off
  // run out before the reader came to wait for it.
  for (int i = 0; i < 2000 && clock->PendingTimers() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(clock->PendingTimers(), 1u);
  EXPECT_FALSE(woken.IsDone());
  // Set before the clock moves, since the reader asks for the region as soon as its wait ends.
  up = true;
  // kMaxDialBackoff is the longest wait a back-off may ask for, so this step covers the first one
  // whatever its length.
  clock->Advance(kMaxDialBackoff);
  Client::Received r;
  ASSERT_TRUE(received.Recv(&r));
  reader.Join();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.gen, 1);
  // Still one: the second dial went to the relay and not to the dropping listener.
  EXPECT_EQ(dials.load(), 1);
  EXPECT_TRUE(woken.IsDone());
  // The generation is now 1. Since 1 is newer than 0 the first call returns an ended context,
  // while the second waits for generation 2.
  EXPECT_TRUE(c->ConnectedSince(0).IsDone());
  EXPECT_FALSE(c->ConnectedSince(1).IsDone());
  (*down)->Close();
  dropper.Join();
}

// The knob for relays without TLS exists only in builds with the
// development setting; elsewhere it changes nothing and the client speaks
// TLS to the relay's TLS port.
TEST(RegionClientKnobTest, PlainHTTPOnlyInDevelopmentBuilds) {
  auto relay = TestRelay::Start("127.0.0.1");
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  envknob::Setenv("QV_DEBUG_USE_ZUZU_HTTP", "true");
#ifdef HALVERN_DEVELOPMENT
  // Each build dials the port that matches its expected protocol, so Connect succeeds only if the
  // client speaks plain HTTP or TLS accordingly.
  constexpr bool kPlain = true;
  const netip::AddrPort at = (*relay)->service->HTTPAddr();
#else
  constexpr bool kPlain = false;
  const netip::AddrPort at = (*relay)->service->TLSAddr();
#endif
  EXPECT_EQ(UseHTTP(), kPlain);
  auto c = NewClient(**relay, Region({Node("n1", at)}), Trust::kHashPin);
  const Error err = c->Connect(Background());
  // Cleared right after the connect, because the knob applies to the whole process and other tests
  // expect TLS.
  envknob::Setenv("QV_DEBUG_USE_ZUZU_HTTP", "");
  EXPECT_FALSE(err) << err.Message();
  (void)c->Close();
}

TEST(MetaCertTest, OnlyAfterTheLeaf) {
  auto relay = TestRelay::Start("127.0.0.1");
  ASSERT_TRUE(relay.ok());
  auto chain = tlsconn::Certificate::ParsePEM((*relay)->tls.chain_pem);
  ASSERT_TRUE(chain.ok());
  // The relay's chain has the leaf first and the meta certificate second, the order in which its
  // key is accepted.
  MetaCert m = ParseMetaCert(*chain);
  EXPECT_EQ(m.server_key, (*relay)->key.Public());
  EXPECT_EQ(m.version, 2);
  // The meta certificate in the leaf's place gives nothing.
  std::vector<tlsconn::Certificate> swapped = {(*chain)[1], (*chain)[0]};
  EXPECT_TRUE(ParseMetaCert(swapped).server_key.IsZero());
}

}  // namespace
}  // namespace halvern::zuzuhttp
