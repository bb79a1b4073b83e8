/*
 * Drives a real Client against a scripted server on the other end of an in-memory pipe, and
 * compares raw frames, decoded messages and exact error texts. Everything runs on one thread: a
 * test queues the server's frames in the pipe first and then calls the client, which finds them
 * waiting. The greeting therefore has to be written before Connect, unless the options carry the
 * server's key. The client's info frame is the first thing it writes, so a test that looks at
 * later client frames has to read that one off first. The last tests check name validity and the
 * info JSON without a connection.
 */
#include "zuzu/client.h"

#include <gtest/gtest.h>

#include "net/netio/pipe.h"
#include "qvtime/fake_clock.h"
#include "zuzu/info.h"

namespace halvern::zuzu {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The server's end of a pipe, writing raw frames and reading the client's.
struct FakeServer {
  key::NodePrivate priv = key::NewNode();
  std::shared_ptr<netio::Conn> conn;
  BufReader r;
  BufWriter w;

  explicit FakeServer(std::shared_ptr<netio::Conn> c) : conn(c), r(c, kBufferSize), w(c, kBufferSize) {}

  // WriteFrame flushes, so the whole frame is in the pipe on return. A failed ASSERT leaves only
  // this helper; the calling test runs on.
  void Frame(FrameType t, std::span<const uint8_t> payload) { ASSERT_FALSE(WriteFrame(w, t, payload)); }
  // Takes the type as a raw byte so that a test can send values FrameType does not name, such as
  // 0x0a or 0x16.
  void Frame(uint8_t t, std::vector<uint8_t> payload) { Frame(static_cast<FrameType>(t), payload); }
  // The default length of 40 is the 8 magic bytes plus the 32-byte key. A larger len pads with
  // zeros behind the key, so 1024 adds 984 of them; a smaller one would cut into the key.
  void Greet(size_t len = kServerKeyLen) {
    std::vector<uint8_t> p(kMagic.begin(), kMagic.end());
    priv.Public().AppendTo(p);
    p.resize(len);
    Frame(FrameType::kServerKey, p);
  }
  // The client-info frame's key and opened JSON.
  std::pair<key::NodePublic, std::string> ReadClientInfo() {
    std::vector<uint8_t> buf(1024);
    // Limit and buffer are both 1024, so a frame that passes the limit also fits and
    // ErrShortBuffer cannot come up here.
    ReadFrameResult f = ReadFrame(r, 1024, buf);
    EXPECT_FALSE(f.err);
    EXPECT_EQ(f.header.type, FrameType::kClientInfo);
    // Cut to the received length before the box is opened, or the unused rest of the buffer would
    // count as sealed data.
    buf.resize(f.header.len);
    // The client's public key travels in clear in front of the box, because the server needs it to
    // open the box.
    const key::NodePublic client = key::NodePublicFromRaw32(std::span(buf).first(kKeyLen));
    auto clear = priv.OpenFrom(client, std::span(buf).subspan(kKeyLen));
    EXPECT_TRUE(clear);
    return {client, clear ? std::string(clear->begin(), clear->end()) : ""};
  }
  // The client argument must be the public key of the connected client, since the payload is
  // sealed for that key and no other client can open it.
  std::vector<uint8_t> ServerInfoPayload(const key::NodePublic& client, const ServerInfo& si) {
    return priv.SealTo(client, Bytes(si.MarshalJSON()));
  }
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    // The 4 MiB capacity lets one thread write a frame of just over 1 MiB before anyone reads it.
    auto [a, b] = netio::Pipe(4 << 20);
    client_conn_ = a;
    server_ = std::make_unique<FakeServer>(b);
  }

  // Sends no greeting itself. Unless opts.server_pub is set, the caller queues a server-key frame
  // first, as New reads one.
  Result<std::unique_ptr<Client>> Connect(ClientOptions opts = {}) {
    return Client::New(priv_, client_conn_, std::make_shared<BufReader>(client_conn_, kBufferSize),
                       std::make_shared<BufWriter>(client_conn_, kBufferSize), {}, std::move(opts));
  }
  // Also consumes the client-info frame, so the next frame the server reads is the first one the
  // test itself causes. On failure it records the error and returns null.
  std::unique_ptr<Client> MustConnect(ClientOptions opts = {}) {
    server_->Greet();
    auto c = Connect(std::move(opts));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    server_->ReadClientInfo();
    return c.ok() ? std::move(*c) : nullptr;
  }

  key::NodePrivate priv_ = key::NewNode();
  std::shared_ptr<netio::Conn> client_conn_;
  std::unique_ptr<FakeServer> server_;
};

TEST_F(ClientTest, HandshakeSendsDefaultClientInfo) {
  server_->Greet();
  auto c = Connect();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->ServerPublicKey(), server_->priv.Public());
  auto [client_key, json] = server_->ReadClientInfo();
  EXPECT_EQ(client_key, priv_.Public());
  // Version and CanAckPings are written even at their defaults, while the mesh key, prober flag
  // and app name are left out when unset.
  EXPECT_EQ(json, R"({"version":2,"CanAckPings":false})");
}

TEST_F(ClientTest, KnownServerKeySkipsGreeting) {
  auto c = Connect({.server_pub = server_->priv.Public(), .can_ack_pings = true, .app_name = "app"});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(server_->ReadClientInfo().second, R"({"version":2,"CanAckPings":true,"AppName":"app"})");
  // The greeting the server sends anyway is skipped like any unhandled type.
  server_->Greet();
  server_->Frame(FrameType::kKeepAlive, {});
  // A single Recv passes over the greeting and returns the keep-alive behind it.
  auto m = (*c)->Recv();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_TRUE(std::holds_alternative<KeepAliveMessage>(*m));
}

TEST_F(ClientTest, ServerKeyFrameLimit) {
  // The limit of 1024 is inclusive, and the padding after the first 40 bytes does not disturb the
  // key.
  server_->Greet(1024);
  auto c = Connect();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->ServerPublicKey(), server_->priv.Public());
}

TEST_F(ClientTest, ServerKeyFrameTooLong) {
  server_->Greet(1025);
  auto c = Connect();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "zuzu.Client: failed to receive server key: frame header size 1025 exceeds reader limit of 1024");
}

TEST_F(ClientTest, BadGreetings) {
  // The length is right and only the magic is wrong, so the failure can come from nothing but the
  // magic check.
  std::vector<uint8_t> bad_magic(kServerKeyLen, 'x');
  server_->Frame(FrameType::kServerKey, bad_magic);
  auto c = Connect();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "zuzu.Client: failed to receive server key: invalid server greeting");
}

TEST_F(ClientTest, ZeroServerKeyIsRefused) {
  std::vector<uint8_t> zero_key(kMagic.begin(), kMagic.end());
  zero_key.resize(kServerKeyLen);
  server_->Frame(FrameType::kServerKey, zero_key);
  auto c = Connect();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "zuzu.Client: failed to receive server key: server greeting with the zero key");
}

TEST_F(ClientTest, InvalidAppName) {
  // One byte over the limit of 32. No greeting is queued, so the name has to be refused before New
  // tries to read one.
  auto c = Connect({.app_name = std::string(33, 'a')});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "invalid AppName \"" + std::string(33, 'a') + "\"");
}

TEST_F(ClientTest, SendSizeLimit) {
  auto c = MustConnect();
  std::vector<uint8_t> pkt(kMaxPacketSize, 7);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the send succeeded.
  // 65536 bytes is the largest packet allowed.
  ASSERT_FALSE(c->Send(server_->priv.Public(), pkt));
  std::vector<uint8_t> buf(kMaxPacketSize + kKeyLen);
  ReadFrameResult f = ReadFrame(server_->r, kMaxFrameRead, buf);
  ASSERT_FALSE(f.err);
  EXPECT_EQ(f.header.type, FrameType::kSendPacket);
  // The key counts towards the frame length: 32 + 65536 = 65568.
  EXPECT_EQ(f.header.len, kKeyLen + kMaxPacketSize);

  pkt.push_back(7);
  EXPECT_EQ(c->Send(server_->priv.Public(), pkt).Message(), "zuzu.Send: packet too big: 65537");
}

// Each row: one server frame and what Recv makes of it (nothing: skipped,
// so the keep-alive sent behind it comes out).
TEST_F(ClientTest, ReceivedFrames) {
  auto c = MustConnect();
  const key::NodePublic peer = key::NewNode().Public();
  auto with_key = [&](std::vector<uint8_t> tail) {
    std::vector<uint8_t> p;
    peer.AppendTo(p);
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  std::vector<uint8_t> v4mapped(10, 0);
  v4mapped.insert(v4mapped.end(), {0xff, 0xff, 10, 1, 2, 3, 0x01, 0xbb});
  std::vector<uint8_t> with_flags = v4mapped;
  with_flags.push_back(kPeerPresentIsRegular);
  std::vector<uint8_t> with_name = with_flags;
  // The name's length byte says 3, so the trailing x lies outside the name and must be ignored.
  with_name.insert(with_name.end(), {3, 'a', 'p', 'p', 'x'});
  std::vector<uint8_t> short_name = with_flags;
  // The length byte promises 5 characters but one follows. The name is dropped, while the address
  // and flags are kept.
  short_name.insert(short_name.end(), {5, 'a'});

  struct Row {
    std::string name;
    uint8_t type;
    std::vector<uint8_t> payload;
    std::function<void(const ReceivedMessage&)> check;  // null: skipped
  };
  auto present = [&](netip::AddrPort ip, uint8_t flags, std::string app) {
    // Captures by value, because the returned check runs after the arguments of present are gone.
    return [=](const ReceivedMessage& m) {
      auto* pp = std::get_if<PeerPresentMessage>(&m);
      ASSERT_NE(pp, nullptr);
      EXPECT_EQ(pp->key, peer);
      EXPECT_EQ(pp->ip_port, ip);
      EXPECT_EQ(pp->flags, flags);
      EXPECT_EQ(pp->app_name, app);
    };
  };
  const netip::AddrPort ap = netip::MustParseAddrPort("10.1.2.3:443");
  // Payload lengths sit on both sides of each field's end. A peer-present of 49 bytes holds 17 of
  // the 18 address bytes and gives no address, 50 gives the address and 51 adds the flags. The
  // ping row carries a ninth byte, which must not reach the message.
  const std::vector<Row> rows = {
      {"packet", 0x05, with_key({1, 2, 3}),
       [&](const ReceivedMessage& m) {
         auto* p = std::get_if<ReceivedPacket>(&m);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->source, peer);
         // Copied and compared inside the check, since the data view is only valid until the next
         // Recv.
         EXPECT_EQ(std::vector<uint8_t>(p->data.begin(), p->data.end()), (std::vector<uint8_t>{1, 2, 3}));
       }},
      {"short packet", 0x05, std::vector<uint8_t>(31), nullptr},
      {"peer gone 32", 0x08, with_key({}),
       [&](const ReceivedMessage& m) {
         // Without a reason byte the reason reads as kDisconnected, whose value is 0.
         EXPECT_EQ(std::get<PeerGoneMessage>(m).reason, PeerGoneReason::kDisconnected);
       }},
      {"peer gone 33", 0x08, with_key({2}),
       [&](const ReceivedMessage& m) {
         EXPECT_EQ(std::get<PeerGoneMessage>(m).reason, PeerGoneReason::kMeshConnBroke);
       }},
      {"short peer gone", 0x08, std::vector<uint8_t>(31), nullptr},
      {"peer present 32", 0x09, with_key({}), present({}, 0, "")},
      {"peer present 49", 0x09, with_key(std::vector<uint8_t>(17, 1)), present({}, 0, "")},
      {"peer present 50", 0x09, with_key(v4mapped), present(ap, 0, "")},
      {"peer present 51", 0x09, with_key(with_flags), present(ap, kPeerPresentIsRegular, "")},
      {"peer present name", 0x09, with_key(with_name), present(ap, kPeerPresentIsRegular, "app")},
      {"peer present short name", 0x09, with_key(short_name), present(ap, kPeerPresentIsRegular, "")},
      {"short peer present", 0x09, std::vector<uint8_t>(31), nullptr},
      {"ping", 0x12, {1, 2, 3, 4, 5, 6, 7, 8, 9},
       [](const ReceivedMessage& m) { EXPECT_EQ(std::get<PingMessage>(m).data, (PingData{1, 2, 3, 4, 5, 6, 7, 8})); }},
      {"short ping", 0x12, {1, 2, 3}, nullptr},
      {"pong", 0x13, {8, 7, 6, 5, 4, 3, 2, 1},
       [](const ReceivedMessage& m) { EXPECT_EQ(std::get<PongMessage>(m).data, (PingData{8, 7, 6, 5, 4, 3, 2, 1})); }},
      {"health", 0x14, Bytes("disk full"),
       [](const ReceivedMessage& m) { EXPECT_EQ(std::get<HealthMessage>(m).problem, "disk full"); }},
      {"restarting", 0x15, {0, 0, 0x03, 0xe8, 0, 0, 0x27, 0x10},
       [](const ReceivedMessage& m) {
         // Both fields are big-endian milliseconds: 0x03e8 is 1000 and 0x2710 is 10000.
         EXPECT_EQ(std::get<ServerRestartingMessage>(m).reconnect_in, kSecond);
         EXPECT_EQ(std::get<ServerRestartingMessage>(m).try_for, 10 * kSecond);
       }},
      {"short restarting", 0x15, {0, 0, 0}, nullptr},
      {"type 0x00", 0x00, {1}, nullptr},
      {"type 0x01", 0x01, {1}, nullptr},
      {"type 0x07", 0x07, {1}, nullptr},
      {"type 0x0a", 0x0a, {1}, nullptr},
      {"type 0x16", 0x16, {1}, nullptr},
  };
  // The rows share one client, so a frame whose payload was not fully consumed would also spoil
  // the rows after it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_->Frame(row.type, row.payload);
    if (!row.check) server_->Frame(FrameType::kKeepAlive, {});
    auto m = c->Recv();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    if (row.check) {
      row.check(*m);
    } else {
      EXPECT_TRUE(std::holds_alternative<KeepAliveMessage>(*m));
    }
  }
}

TEST_F(ClientTest, ReceiveSizeLimitIsPermanent) {
  auto c = MustConnect();
  // Exactly 1 MiB, the largest payload the client accepts.
  std::vector<uint8_t> big(kMaxFrameRead, 0);
  server_->Frame(FrameType::kHealth, big);
  auto m = c->Recv();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(std::get<HealthMessage>(*m).problem.size(), kMaxFrameRead);

  big.push_back(0);
  server_->Frame(FrameType::kHealth, big);
  // A good frame waits behind the oversized one; the second Recv must still return the first error
  // instead of reading on.
  server_->Frame(FrameType::kKeepAlive, {});
  const std::string want = "zuzu.Recv: unexpectedly large frame of 1048577 bytes returned";
  EXPECT_EQ(c->Recv().error().Message(), want);
  EXPECT_EQ(c->Recv().error().Message(), want);
  EXPECT_EQ(c->LocalAddr().error().Message(), want);
}

TEST_F(ClientTest, ReceiveTimeoutIsPermanent) {
  // A fake clock far in the past puts the 120 s read deadline behind us.
  server_->Greet();
  auto c = Connect({.clock = qvtime::FakeClock::New()});
  ASSERT_TRUE(c.ok());
  auto m = (*c)->Recv();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(Is(m.error(), netio::ErrTimeout())) << m.error().Message();
  // A frame is now available, yet the stored timeout is returned.
  server_->Frame(FrameType::kKeepAlive, {});
  EXPECT_EQ((*c)->Recv().error(), m.error());
}

TEST_F(ClientTest, ServerInfoSetsAndRemovesRateLimit) {
  // Starts an hour ahead of real time, so read deadlines taken from this clock have not passed
  // when the pipe checks them.
  auto clock = qvtime::FakeClock::New(Time::Now().Add(kHour));
  server_->Greet();
  auto c = Connect({.clock = clock});
  ASSERT_TRUE(c.ok());
  const key::NodePublic me = server_->ReadClientInfo().first;
  const key::NodePublic dst = key::NewNode().Public();
  // The rate limit counts the whole frame: 5 header bytes + 32 key bytes + 63 = 100.
  const std::vector<uint8_t> pkt(63);  // 100 bytes with header and key

  server_->Frame(FrameType::kServerInfo,
                 server_->ServerInfoPayload(me, {.token_bucket_bytes_per_second = 100, .token_bucket_bytes_burst = 100}));
  // The limit takes effect when Recv handles the server-info frame, so this call has to precede
  // the sends.
  auto m = (*c)->Recv();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(std::get<ServerInfoMessage>(*m).token_bucket_bytes_per_second, 100);
  // Uses up the full burst of 100, which leaves nothing for the next packet.
  EXPECT_FALSE((*c)->Send(dst, pkt));
  Error dropped = (*c)->Send(dst, pkt);
  EXPECT_TRUE(Is(dropped, ErrRateLimited())) << dropped.Message();
  // One second at 100 bytes per second refills exactly one packet.
  clock->Advance(kSecond);
  EXPECT_FALSE((*c)->Send(dst, pkt));

  server_->Frame(FrameType::kServerInfo, server_->ServerInfoPayload(me, {}));
  ASSERT_TRUE((*c)->Recv().ok());
  // 500 bytes go out while the clock stands still, which a bucket of 100 would refuse.
  for (int i = 0; i < 5; i++) EXPECT_FALSE((*c)->Send(dst, pkt));
}

TEST_F(ClientTest, BadServerInfoFailsClient) {
  auto c = MustConnect();
  // One byte below kMinServerInfoLen, so the frame fails on its length before any decryption.
  server_->Frame(FrameType::kServerInfo, std::vector<uint8_t>(23));
  EXPECT_EQ(c->Recv().error().Message(), "zuzu.Recv: invalid server info frame: short serverInfo frame");
}

TEST_F(ClientTest, WritesSmallFrames) {
  auto c = MustConnect();
  ASSERT_FALSE(c->SendPing({1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_FALSE(c->SendPong({8, 7, 6, 5, 4, 3, 2, 1}));
  ASSERT_FALSE(c->NotePreferred(true));
  ASSERT_FALSE(c->WatchConnectionChanges());
  // Listed in the order of the sends above, because the frames are read back from one stream.
  const std::vector<std::pair<FrameType, std::vector<uint8_t>>> want = {
      {FrameType::kPing, {1, 2, 3, 4, 5, 6, 7, 8}},
      {FrameType::kPong, {8, 7, 6, 5, 4, 3, 2, 1}},
      {FrameType::kNotePreferred, {1}},
      {FrameType::kWatchConns, {}},
  };
  for (const auto& [type, payload] : want) {
    std::vector<uint8_t> buf(16);
    ReadFrameResult f = ReadFrame(server_->r, 16, buf);
    ASSERT_FALSE(f.err);
    EXPECT_EQ(f.header.type, type);
    // With the buffer cut to the frame's length, the comparison checks the payload size as well as
    // its bytes.
    buf.resize(f.header.len);
    EXPECT_EQ(buf, payload);
  }
}

TEST(AppNameTest, Validity) {
  EXPECT_TRUE(ValidAppName(""));
  // Hits both upper bounds at once: 32 characters, each of them 0x7e.
  EXPECT_TRUE(ValidAppName(std::string(32, '~')));
  EXPECT_FALSE(ValidAppName(std::string(33, 'a')));
  EXPECT_FALSE(ValidAppName("tab\there"));
  EXPECT_FALSE(ValidAppName("\x7f"));
}

TEST(InfoTest, ClientInfoRoundTrip) {
  // The quote in the name makes the round trip cover string escaping.
  ClientInfo ci{.version = 2, .can_ack_pings = true, .is_prober = true, .app_name = "a\"b"};
  // Upper-case hex is accepted on input, and the JSON below shows it written back in lower case.
  ASSERT_FALSE(ci.mesh_key.UnmarshalJSON("\"" + std::string(64, 'A') + "\""));
  const std::string json = ci.MarshalJSON();
  EXPECT_EQ(json, "{\"meshKey\":\"" + std::string(64, 'a') +
                      "\",\"version\":2,\"CanAckPings\":true,\"IsProber\":true,\"AppName\":\"a\\\"b\"}");
  auto back = ParseClientInfo(json);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(back->Equal(ci));
  // Clears only the mesh key, so inequality here proves that Equal compares it.
  back->mesh_key = {};
  EXPECT_FALSE(back->Equal(ci));
  EXPECT_FALSE(ParseClientInfo("{\"meshKey\":\"zz\"}").ok());
}

}  // namespace
}  // namespace halvern::zuzu
