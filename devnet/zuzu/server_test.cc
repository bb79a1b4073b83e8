/*
 * Runs a relay on loopback sockets and checks what its clients see: packets routed by key, notices
 * of missing or departed peers, watching with the mesh key, HTTP paths, STUN answers and TLS
 * material. The session tests connect through MustConnect, which uses up the server info, and then
 * take messages one at a time with MustRecv, so the order of the receives is part of what they
 * assert. Tests that wait for a keep-alive call Recv directly. An Error converts to true when it
 * holds a failure, so ASSERT_FALSE around a call demands that it succeeds.
 */
#include "devnet/zuzu/server.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>

#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "net/netio/socket.h"
#include "net/stun/stun.h"

namespace halvern::devzuzu {
namespace {

using zuzu::FrameType;
using zuzu::ReceivedMessage;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Takes the next message and demands that it is a T. A message of another kind fails the test and
// is used up, not put back. The checks are EXPECTs because ASSERT needs a void function; after a
// failure the caller goes on with a default T. Calls that ignore the result use it as a
// synchronisation point.
template <typename T>
T MustRecv(zuzu::Client& c) {
  Result<ReceivedMessage> m = RecvSkippingKeepAlives(c);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  if (!m.ok()) return T{};
  const T* t = std::get_if<T>(&*m);
  EXPECT_NE(t, nullptr) << "message kind " << m->index();
  return t ? *t : T{};
}

// Connects and consumes the server info that opens every session.
TestClient MustConnect(const TestRelay& relay, Upgrade mode, zuzu::ClientOptions opts = {},
                       key::NodePrivate priv = key::NewNode()) {
  Result<TestClient> c = ConnectClient(relay, mode, std::move(opts), priv);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  // The empty TestClient has a null client, which is what the ASSERT_TRUE checks on .client in
  // some tests catch before they dereference it.
  if (!c.ok()) return {};
  // Taken here so that a test's first receive concerns its own traffic and not the session's
  // opening message.
  MustRecv<zuzu::ServerInfoMessage>(*c->client);
  return std::move(*c);
}

struct Param {
  std::string addr;
  Upgrade mode;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in Param's namespace.
void PrintTo(const Param& p, std::ostream* os) {
  *os << p.addr << (p.mode == Upgrade::k101 ? " upgrade" : " fast start");
}

class RelayTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    auto r = TestRelay::Start(GetParam().addr);
    if (!r.ok() && GetParam().addr == "::1") GTEST_SKIP() << "no IPv6 loopback: " << r.error().Message();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    relay_ = std::move(*r);
  }
  TestClient Connect(zuzu::ClientOptions opts = {}, key::NodePrivate priv = key::NewNode()) {
    return MustConnect(*relay_, GetParam().mode, std::move(opts), priv);
  }

  // Owned by the fixture, so it outlives the clients, which are locals of the test body.
  std::unique_ptr<TestRelay> relay_;
};

TEST_P(RelayTest, TwoClientsExchangePackets) {
  TestClient a = Connect(), b = Connect();
  ASSERT_TRUE(a.client && b.client);
  EXPECT_EQ(a.client->ServerPublicKey(), relay_->key.Public());

  const std::vector<uint8_t> big(1400, 0xab);
  ASSERT_FALSE(a.client->Send(b.key.Public(), Bytes("hello b")));
  ASSERT_FALSE(a.client->Send(b.key.Public(), big));
  // Receives the two packets in the order they were sent; swapping the receives would compare the
  // 1400-byte payload with the short one.
  auto p = MustRecv<zuzu::ReceivedPacket>(*b.client);
  EXPECT_EQ(p.source, a.key.Public());
  EXPECT_EQ(std::vector<uint8_t>(p.data.begin(), p.data.end()), Bytes("hello b"));
  p = MustRecv<zuzu::ReceivedPacket>(*b.client);
  EXPECT_EQ(std::vector<uint8_t>(p.data.begin(), p.data.end()), big);

  ASSERT_FALSE(b.client->Send(a.key.Public(), Bytes("hello a")));
  p = MustRecv<zuzu::ReceivedPacket>(*a.client);
  EXPECT_EQ(p.source, b.key.Public());
  EXPECT_EQ(std::vector<uint8_t>(p.data.begin(), p.data.end()), Bytes("hello a"));
}

TEST_P(RelayTest, UnknownDestinationAndPing) {
  TestClient a = Connect();
  const key::NodePublic nobody = key::NewNode().Public();
  ASSERT_FALSE(a.client->Send(nobody, Bytes("x")));
  auto gone = MustRecv<zuzu::PeerGoneMessage>(*a.client);
  EXPECT_EQ(gone.peer, nobody);
  EXPECT_EQ(gone.reason, zuzu::PeerGoneReason::kNotHere);

  // The same session must still answer after a packet to an unknown key: that is reported to the
  // sender and does not end its connection.
  ASSERT_FALSE(a.client->SendPing({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(MustRecv<zuzu::PongMessage>(*a.client).data, (zuzu::PingData{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_P(RelayTest, PeerLeavingTellsItsSenders) {
  TestClient a = Connect(), b = Connect();
  ASSERT_FALSE(a.client->Send(b.key.Public(), Bytes("x")));
  // Waits until the relay has delivered the packet before b hangs up. Without this the close could
  // overtake the packet, and a would hear kNotHere instead of kDisconnected.
  MustRecv<zuzu::ReceivedPacket>(*b.client);
  b.conn->Close();
  auto gone = MustRecv<zuzu::PeerGoneMessage>(*a.client);
  EXPECT_EQ(gone.peer, b.key.Public());
  EXPECT_EQ(gone.reason, zuzu::PeerGoneReason::kDisconnected);
}

TEST_P(RelayTest, NewerConnectionReplacesOlder) {
  const key::NodePrivate k = key::NewNode();
  TestClient old_conn = Connect({}, k);
  TestClient new_conn = Connect({}, k);
  // The old stream is closed by the server; its reader fails for good.
  Result<ReceivedMessage> m = RecvSkippingKeepAlives(*old_conn.client);
  // The server replaces by key, so two connections with the same private key are enough to trigger
  // it; no packet needs to flow first.
  EXPECT_FALSE(m.ok());
  TestClient peer = Connect();
  ASSERT_FALSE(peer.client->Send(k.Public(), Bytes("to the new one")));
  EXPECT_EQ(MustRecv<zuzu::ReceivedPacket>(*new_conn.client).source, peer.key.Public());
}

TEST_P(RelayTest, WatchNeedsTheMeshKey) {
  key::ZUZUMesh mesh;
  // The added quotes make the 64 digits a JSON string, the form UnmarshalJSON parses.
  ASSERT_FALSE(mesh.UnmarshalJSON("\"" + std::string(64, '5') + "\""));
  // SetUp's relay has no mesh key and would let nobody watch, so it is replaced before any client
  // connects.
  relay_.reset();
  auto r = TestRelay::Start(GetParam().addr, {.mesh_key = mesh});
  ASSERT_TRUE(r.ok());
  relay_ = std::move(*r);

  TestClient present = Connect();
  TestClient outsider = Connect();
  ASSERT_FALSE(outsider.client->WatchConnectionChanges());
  ASSERT_FALSE(outsider.client->SendPing({9, 9, 9, 9, 9, 9, 9, 9}));
  // Refused silently: the pong is the next message.
  MustRecv<zuzu::PongMessage>(*outsider.client);

  TestClient watcher = Connect({.mesh_key = mesh});
  ASSERT_FALSE(watcher.client->WatchConnectionChanges());
  // A set, because the order in which existing clients are announced is not part of the test. A
  // duplicate announcement, or one for the watcher itself, would leave the set different from the
  // expected two keys.
  std::set<key::NodePublic> seen;
  for (int i = 0; i < 2; i++) seen.insert(MustRecv<zuzu::PeerPresentMessage>(*watcher.client).key);
  EXPECT_EQ(seen, (std::set<key::NodePublic>{present.key.Public(), outsider.key.Public()}));

  // Connects after the watch began, so this announcement comes from a new registration and not
  // from the initial listing.
  TestClient late = Connect();
  auto pp = MustRecv<zuzu::PeerPresentMessage>(*watcher.client);
  EXPECT_EQ(pp.key, late.key.Public());
  EXPECT_TRUE(pp.ip_port.IsValid());
  EXPECT_EQ(pp.flags, zuzu::kPeerPresentIsRegular);
}

TEST_P(RelayTest, InjectedFrames) {
  TestClient a = Connect();
  const key::NodePublic k = a.key.Public();
  const key::NodePublic other = key::NewNode().Public();
  // A peer-gone payload is the peer's 32 raw key bytes and then one reason byte; the 2 appended
  // here must read back as kMeshConnBroke.
  std::vector<uint8_t> gone_broke(other.Raw32().begin(), other.Raw32().end());
  gone_broke.push_back(2);

  ASSERT_FALSE(relay_->server->Inject(k, FrameType::kKeepAlive, {}));
  // Recv and not MustRecv, whose helper would skip the very message expected here.
  auto m = a.client->Recv();
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(std::holds_alternative<zuzu::KeepAliveMessage>(*m));
  ASSERT_FALSE(relay_->server->Inject(k, FrameType::kPeerGone, gone_broke));
  EXPECT_EQ(MustRecv<zuzu::PeerGoneMessage>(*a.client).reason, zuzu::PeerGoneReason::kMeshConnBroke);
  ASSERT_FALSE(relay_->server->Inject(k, FrameType::kHealth, Bytes("overloaded")));
  EXPECT_EQ(MustRecv<zuzu::HealthMessage>(*a.client).problem, "overloaded");
  // Two big-endian 32-bit numbers, 5 and 6. The second is the one checked: 0, 0, 0, 6 must come
  // back as a try_for of 6 milliseconds.
  ASSERT_FALSE(relay_->server->Inject(k, FrameType::kRestarting, std::vector<uint8_t>{0, 0, 0, 5, 0, 0, 0, 6}));
  EXPECT_EQ(MustRecv<zuzu::ServerRestartingMessage>(*a.client).try_for, 6 * kMillisecond);
  // True means an error here: no client holds this key, so there is no queue to inject into.
  EXPECT_TRUE(relay_->server->Inject(other, FrameType::kKeepAlive, {}));
}

INSTANTIATE_TEST_SUITE_P(Loopback, RelayTest,
                         ::testing::Values(Param{"127.0.0.1", Upgrade::k101}, Param{"127.0.0.1", Upgrade::kFastStart},
                                           Param{"::1", Upgrade::k101}, Param{"::1", Upgrade::kFastStart}),
                         [](const auto& info) {
                           // Test names may not contain the colons or dots of an address, and must
                           // be unique within the suite. The pair ::1 and kFastStart becomes
                           // IPv6FastStart.
                           return std::string(info.param.addr == "::1" ? "IPv6" : "IPv4") +
                                  (info.param.mode == Upgrade::k101 ? "Upgrade" : "FastStart");
                         });

class RelayIPv4Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // A one-millisecond interval lets the keep-alive test finish at once instead of waiting for
    // the default 60 seconds. The other tests of this fixture run with it too.
    auto r = TestRelay::Start("127.0.0.1", {.keep_alive = kMillisecond});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    relay_ = std::move(*r);
  }
  std::unique_ptr<TestRelay> relay_;
};

TEST_F(RelayIPv4Test, KeepAlivesFlow) {
  TestClient a = MustConnect(*relay_, Upgrade::k101);
  auto m = a.client->Recv();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_TRUE(std::holds_alternative<zuzu::KeepAliveMessage>(*m));
}

TEST_F(RelayIPv4Test, ClientInfoThatDoesNotOpenIsRefused) {
  auto raw = netio::DialTCP(Background(), relay_->service->HTTPAddr());
  ASSERT_TRUE(raw.ok());
  auto conn = *raw;
  ASSERT_TRUE(conn->Write("GET /zuzu HTTP/1.1\r\nHost: x\r\nUpgrade: ZUZU\r\nConnection: Upgrade\r\n\r\n").ok());
  auto br = std::make_shared<zuzu::BufReader>(conn, zuzu::kBufferSize);
  zuzu::BufWriter bw(conn, zuzu::kBufferSize);
  // Claims one key, seals with another.
  const key::NodePrivate claimed = key::NewNode(), sealer = key::NewNode();
  std::vector<uint8_t> payload;
  claimed.Public().AppendTo(payload);
  const auto sealed = sealer.SealTo(relay_->key.Public(), Bytes(R"({"version":2})"));
  payload.insert(payload.end(), sealed.begin(), sealed.end());
  ASSERT_FALSE(zuzu::WriteFrame(bw, FrameType::kClientInfo, payload));
  // 101 and the server-key frame, then the server hangs up.
  std::vector<uint8_t> buf(4096);
  size_t total = 0;
  for (;;) {
    // Once the buffer is full the offset stays at 4095, so the span keeps one byte of room and
    // further bytes overwrite the last one. The content does not matter; the loop waits for the
    // read to fail, and the connection is looked up only after that.
    auto n = conn->Read(std::span(buf).subspan(std::min(total, buf.size() - 1)));
    if (!n.ok()) break;
    total += *n;
  }
  EXPECT_FALSE(relay_->server->IsConnected(claimed.Public()));
}

TEST_F(RelayIPv4Test, HTTPPaths) {
  // An empty want_body means that the body is not checked.
  struct Row {
    std::string request;
    std::string want_prefix;
    std::string want_body;
  };
  const std::vector<Row> rows = {
      {"GET /zuzu/latency-check HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 ", ""},
      {"GET /generate_204 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 ", ""},
      {"GET /bootstrap-dns?q=known.test HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 ",
       R"({"known.test":["192.0.2.7"]})"},
      // Names outside the relay's table are not looked up for anyone.
      {"GET /bootstrap-dns?q=localhost HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 ", "{}"},
      {"GET /bootstrap-dns?q=%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"GET /zuzu HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426 ", ""},
      {"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 ", ""},
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400 ", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    auto conn = netio::DialTCP(Background(), relay_->service->HTTPAddr());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->Write(row.request).ok());
    // Half-closes after the single request, so the server sees the end of input while this side
    // can still read the answer to its end.
    ASSERT_FALSE((*conn)->CloseWrite());
    std::string got;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = (*conn)->Read(buf);
      if (!n.ok()) break;
      got.append(buf.begin(), buf.begin() + *n);
    }
    EXPECT_TRUE(got.starts_with(row.want_prefix)) << got;
    if (!row.want_body.empty()) {
      // Including the blank line that ends the head pins the whole body: {} matches only if
      // nothing stands between the head and the braces.
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + row.want_body)) << got;
    }
  }
}

TEST_F(RelayIPv4Test, STUNBinding) {
  auto udp = netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(udp.ok());
  const stun::TxID tx = stun::NewTxID();
  ASSERT_TRUE((*udp)->WriteTo(stun::Request(tx), relay_->service->STUNAddr()).ok());
  std::vector<uint8_t> buf(1500);
  netip::AddrPort from;
  auto n = (*udp)->ReadFrom(buf, &from);
  ASSERT_TRUE(n.ok());
  stun::ParsedResponse r = stun::ParseResponse(std::span(buf).first(*n));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.tx, tx);
  // Loopback has no address translation on the way, so the address the server saw must equal the
  // socket's own, port included.
  EXPECT_EQ(r.addr, (*udp)->LocalAddr().ip);
}

// A client that stops reading loses its own traffic (its queue drops what
// does not fit, then its stalled write ends it) but holds up no sender: each
// packet from the same sender to another client is still delivered while
// the sender floods the stuck one.
TEST(RelaySendQueueTest, ClientThatNeverReadsDelaysNoOtherDelivery) {
  auto relay = TestRelay::Start("127.0.0.1");
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  TestClient a = MustConnect(**relay, Upgrade::k101), b = MustConnect(**relay, Upgrade::k101);
  TestClient stuck = MustConnect(**relay, Upgrade::k101);
  ASSERT_TRUE(a.client && b.client && stuck.client);
  // Guards against a hang: a relay that wrote on the sender's task would
  // stop reading from a, and a's sends would block for good.
  ASSERT_FALSE(a.conn->SetWriteDeadline(Time::Now().Add(60 * kSecond)));

  constexpr int kRounds = 200;
  constexpr int kFloodPerRound = 4;  // 50 MiB for the stuck client in all
  const std::vector<uint8_t> small(1000, 0x11), big(zuzu::kMaxPacketSize, 0x22);
  // Runs the rounds in lock step: the next one starts only after b has received this one's packet,
  // so a delay in forwarding adds to the time returned. It reports failures with ADD_FAILURE and
  // returns -1, since an ASSERT cannot return from a lambda that yields a double.
  auto deliveries = [&](bool flood) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; i++) {
      for (int j = 0; flood && j < kFloodPerRound; j++) {
        if (Error err = a.client->Send(stuck.key.Public(), big)) {
          ADD_FAILURE() << err.Message();
          return -1.0;
        }
      }
      if (Error err = a.client->Send(b.key.Public(), small)) {
        ADD_FAILURE() << err.Message();
        return -1.0;
      }
      const auto p = MustRecv<zuzu::ReceivedPacket>(*b.client);
      if (p.source != a.key.Public() || p.data.size() != small.size()) {
        ADD_FAILURE() << "round " << i << ": not the packet sent";
        return -1.0;
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Measured first, while the stuck client's queue is still idle, to give a baseline for the
  // second run.
  const double alone = deliveries(false);
  const double beside_stuck = deliveries(true);
  // The times are printed and not asserted, as they depend on the machine. What fails the test is
  // a lost or wrong delivery to b, a failed send, or a drop count of zero: 800 big packets are
  // offered, while a queue of the default depth holds 32.
  std::printf("%d deliveries a->b: %.3f s alone, %.3f s while a floods a client that never reads; "
              "%llu frames dropped\n",
              kRounds, alone, beside_stuck,
              static_cast<unsigned long long>((*relay)->server->FramesDropped()));
  EXPECT_GT((*relay)->server->FramesDropped(), 0u) << "the stuck client's queue never overflowed";
}

TEST(TLSMaterialTest, ChainIsLeafThenMetaAndPersists) {
  auto relay = TestRelay::Start("127.0.0.1");
  ASSERT_TRUE(relay.ok());
  const TestRelay& r = **relay;
  auto chain = tlsconn::Certificate::ParsePEM(r.tls.chain_pem);
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(chain->size(), 2u);
  // One leaf must cover both the host name and the literal address, because clients may dial
  // either.
  EXPECT_FALSE((*chain)[0].VerifyHostname(std::string(kTestHostName)));
  EXPECT_FALSE((*chain)[0].VerifyHostname("127.0.0.1"));
  EXPECT_EQ((*chain)[1].SubjectCommonName(), "zuzukey" + r.key.Public().UntypedHexString());
  EXPECT_EQ(ASN1_INTEGER_get(X509_get_serialNumber((*chain)[1].get())), 2);
  auto roots = tlsconn::CertPool::FromPEM(r.tls.ca_pem);
  ASSERT_TRUE(roots.ok());
  EXPECT_FALSE(tlsconn::VerifyServer((*chain)[0], {}, **roots, kTestHostName, Time::Now()));

  // Same inputs: the same leaf (its hash is pinned in relay maps); another
  // key: a new leaf under the same CA.
  const std::vector<netip::Addr> addrs = {netip::MustParseAddr("127.0.0.1")};
  auto again = LoadOrCreateTLS(r.dir, std::string(kTestHostName), addrs, r.key.Public());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->cert_name, r.tls.cert_name);
  EXPECT_TRUE(r.tls.cert_name.starts_with("sha256-raw:"));
  // Has to follow the same-key check: a changed node key makes the directory's leaf stale, so
  // calling this first would leave nothing to compare with r.tls.
  auto other = LoadOrCreateTLS(r.dir, std::string(kTestHostName), addrs, key::NewNode().Public());
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->cert_name, r.tls.cert_name);
  EXPECT_EQ(other->ca_pem, r.tls.ca_pem);
  auto node_key = LoadOrCreateNodeKey(r.dir);
  ASSERT_TRUE(node_key.ok());
  EXPECT_EQ(node_key->Public(), r.key.Public());
}

}  // namespace
}  // namespace halvern::devzuzu
