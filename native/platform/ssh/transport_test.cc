#include "platform/ssh/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/ssh/errors.h"
#include "platform/ssh/handshake_test_util.h"
#include "platform/ssh/kex.h"
#include "platform/ssh/version.h"
#include "qvtime/fake_clock.h"

namespace halvern::ssh {
namespace {

// The far end of a connection to our side, speaking plaintext packets by
// hand.
struct RawPeer {
  explicit RawPeer(std::shared_ptr<netio::Conn> c) : conn(std::move(c)), in(*conn), reader(in), writer(*conn) {}

  Error Send(ByteView payload) { return writer.Write(payload); }
  Error SendRaw(std::string_view bytes) { return conn->Write(bytes).error(); }

  // Our side's version line, then the types of the packets it sent until
  // the stream ended.
  std::vector<int> DrainTypes() {
    std::vector<int> types;
    if (!ReadVersion(in, true).ok()) return {-1};
    while (true) {
      Result<Bytes> p = reader.Read();
      if (!p.ok()) {
        if (!Is(p.error(), netio::ErrEOF())) types.push_back(-2);
        return types;
      }
      types.push_back((*p)[0]);
    }
  }

  std::shared_ptr<netio::Conn> conn;
  BufferedReader in;
  PacketReader reader;
  PacketWriter writer;
};

std::string BytesOf(std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

struct BadInput {
  const char* name;
  std::string bytes;  // what the peer sends after its version line
  std::string error;
};

// A server facing each broken packet answers with one DISCONNECT after its
// KEXINIT and closes.
TEST(TransportTest, BadPacketsGetADisconnectAndNothingElse) {
  const BadInput cases[] = {
      {"length 0", BytesOf({0, 0, 0, 0, 0, 0, 0, 0}), "too small"},
      {"over 256 KiB", BytesOf({0, 4, 0, 4, 4, 0, 0, 0}), "too large"},
      {"off the block", BytesOf({0, 0, 0, 13, 4, 0, 0, 0}), "not a multiple of 8"},
      {"padding leaves no payload", BytesOf({0, 0, 0, 12, 11, 0, 0, 0}) + std::string(8, '\0'), "no payload"},
      {"padding past the packet", BytesOf({0, 0, 0, 12, 200, 0, 0, 0}) + std::string(8, '\0'), "no payload"},
      {"padding too short", BytesOf({0, 0, 0, 12, 3, 20, 0, 0}) + std::string(8, '\0'), "too short"},
  };
  for (const BadInput& c : cases) {
    auto [ours, theirs] = netio::Pipe(1 << 20);
    Result<ServerSession> server;
    Task t = Go("ssh-test-srv", [&, ours = ours] { server = ServerHandshake(ours, TestServerConfig()); });
    RawPeer peer(theirs);
    ASSERT_FALSE(peer.SendRaw("SSH-2.0-test\r\n"));
    ASSERT_FALSE(peer.SendRaw(c.bytes));
    EXPECT_EQ(peer.DrainTypes(), (std::vector<int>{kMsgKexInit, kMsgDisconnect})) << c.name;
    t.Join();
    ASSERT_FALSE(server.ok()) << c.name;
    EXPECT_NE(server.error().Message().find(c.error), std::string::npos) << c.name << ": " << server.error().Message();
  }
}

// Version lines: too long for the server, and a client that finds none in
// the first 8 KiB. Each side has read no version, so sent no KEXINIT.
TEST(TransportTest, BadVersionLinesGetADisconnect) {
  {
    auto [ours, theirs] = netio::Pipe(1 << 20);
    Result<ServerSession> server;
    Task t = Go("ssh-test-srv", [&, ours = ours] { server = ServerHandshake(ours, TestServerConfig()); });
    RawPeer peer(theirs);
    ASSERT_FALSE(peer.SendRaw("SSH-2.0-" + std::string(290, 'x') + "\r\n"));
    EXPECT_EQ(peer.DrainTypes(), std::vector<int>{kMsgDisconnect});
    t.Join();
    ASSERT_FALSE(server.ok());
    EXPECT_NE(server.error().Message().find("version line too long"), std::string::npos);
  }
  {
    auto [ours, theirs] = netio::Pipe(1 << 20);
    Result<std::unique_ptr<PacketLayer>> client;
    Task t = Go("ssh-test-cli", [&, ours = ours] { client = ClientHandshake(ours, TestClientConfig()); });
    RawPeer peer(theirs);
    std::string banner;
    while (banner.size() < 8192) banner += "welcome to a chatty server\r\n";
    ASSERT_FALSE(peer.SendRaw(banner + std::string(kVersion) + "\r\n"));
    EXPECT_EQ(peer.DrainTypes(), std::vector<int>{kMsgDisconnect});
    t.Join();
    ASSERT_FALSE(client.ok());
    EXPECT_NE(client.error().Message().find("no version line within 8 KiB"), std::string::npos)
        << client.error().Message();
  }
}

// A client that skips a short banner still connects.
TEST(TransportTest, ClientSkipsLinesBeforeTheVersion) {
  auto [a, b] = netio::Pipe(1 << 20);
  ASSERT_FALSE(b->Write(std::string_view("hello\r\nsecond line\n")).error());
  Result<ServerSession> server;
  Task t = Go("ssh-test-srv", [&, b = b] { server = ServerHandshake(b, TestServerConfig()); });
  Result<std::unique_ptr<PacketLayer>> client = ClientHandshake(a, TestClientConfig());
  t.Join();
  EXPECT_TRUE(client.ok()) << client.error().Message();
  EXPECT_TRUE(server.ok()) << server.error().Message();
}

// Strict key exchange: an IGNORE before the first NEWKEYS, before or after
// the KEXINIT, ends the exchange; without the marker it is absorbed.
TEST(TransportTest, IgnoreBeforeFirstNewKeys) {
  struct Case {
    const char* name;
    bool strict;
    bool ignore_first;
    const char* error;
  };
  const Case cases[] = {
      {"after KEXINIT", true, false, "unexpected message 2"},
      {"before KEXINIT", true, true, "KEXINIT was not the first packet"},
      {"not strict", false, false, "EOF"},
  };
  const Bytes ignore = Writer(kMsgIgnore).String("x").bytes();
  for (const Case& c : cases) {
    auto [ours, theirs] = netio::Pipe(1 << 20);
    Result<ServerSession> server;
    Task t = Go("ssh-test-srv", [&, ours = ours] { server = ServerHandshake(ours, TestServerConfig()); });
    RawPeer peer(theirs);
    AlgorithmLists lists = DefaultAlgorithms(Role::kClient, c.strict);
    ASSERT_FALSE(peer.SendRaw("SSH-2.0-test\r\n"));
    if (c.ignore_first) {
      ASSERT_FALSE(peer.Send(ignore));
    }
    ASSERT_FALSE(peer.Send(BuildKexInit(lists).payload));
    if (!c.ignore_first) {
      ASSERT_FALSE(peer.Send(ignore));
    }
    if (c.strict) {
      EXPECT_EQ(peer.DrainTypes(), (std::vector<int>{kMsgKexInit, kMsgDisconnect})) << c.name;
    } else {
      ASSERT_FALSE(peer.conn->CloseWrite());
      EXPECT_EQ(peer.DrainTypes(), (std::vector<int>{kMsgKexInit})) << c.name;
    }
    t.Join();
    ASSERT_FALSE(server.ok());
    EXPECT_NE(server.error().Message().find(c.error), std::string::npos) << c.name << ": " << server.error().Message();
  }
}

// Copies one direction of a connection, flipping the last byte (the tag's)
// of the first packet after three plaintext ones: under chacha20-poly1305
// the client's SERVICE_REQUEST, 44 bytes.
void FlipFirstTag(netio::Conn& from, netio::Conn& to) {
  Bytes seen;
  size_t forwarded = 0;
  size_t parsed = 0;  // the end of the version line and the whole packets seen
  int units = 0;      // of those, up to four
  bool flipped = false;
  uint8_t buf[4096];
  while (true) {
    Result<size_t> n = from.Read(buf);
    if (!n.ok()) break;
    seen.insert(seen.end(), buf, buf + *n);
    while (units < 4) {
      size_t end = SIZE_MAX;
      if (units == 0) {
        auto nl = std::find(seen.begin(), seen.end(), '\n');
        if (nl != seen.end()) end = size_t(nl - seen.begin()) + 1;
      } else if (parsed + 4 <= seen.size()) {
        end = parsed + 4 + LoadUint32(&seen[parsed]);
      }
      if (end > seen.size()) break;
      parsed = end;
      ++units;
    }
    const size_t target = units == 4 ? parsed + 43 : SIZE_MAX;
    if (!flipped && target < seen.size()) {
      seen[target] ^= 1;
      flipped = true;
    }
    const size_t safe = flipped ? seen.size() : std::min(seen.size(), units == 4 ? target : parsed);
    if (safe > forwarded && !to.Write(ByteView(seen).subspan(forwarded, safe - forwarded)).ok()) break;
    forwarded = std::max(forwarded, safe);
  }
  (void)to.Close();
}

void Copy(netio::Conn& from, netio::Conn& to) {
  uint8_t buf[4096];
  while (true) {
    Result<size_t> n = from.Read(buf);
    if (!n.ok() || !to.Write(ByteView(buf, *n)).ok()) break;
  }
  (void)to.Close();
}

TEST(TransportTest, FlippedTagByteGetsAMacDisconnect) {
  auto [client_end, relay_a] = netio::Pipe(1 << 20);
  auto [relay_b, server_end] = netio::Pipe(1 << 20);
  Task up = Go("ssh-test-up", [a = relay_a, b = relay_b] { FlipFirstTag(*a, *b); });
  Task down = Go("ssh-test-down", [a = relay_a, b = relay_b] { Copy(*b, *a); });
  Result<ServerSession> server;
  Task t = Go("ssh-test-srv", [&, s = server_end] { server = ServerHandshake(s, TestServerConfig()); });
  Result<std::unique_ptr<PacketLayer>> client = ClientHandshake(client_end, TestClientConfig());
  t.Join();
  ASSERT_FALSE(server.ok());
  EXPECT_NE(server.error().Message().find("authentication failed"), std::string::npos) << server.error().Message();
  ASSERT_FALSE(client.ok());
  const auto* disconnect = As<PeerDisconnectImpl>(client.error());
  ASSERT_NE(disconnect, nullptr) << client.error().Message();
  EXPECT_EQ(disconnect->reason(), kDisconnectMacError);
  (void)client_end->Close();
  (void)server_end->Close();
}

TEST(TransportTest, IdleHandshakeEndsAtTheTimeout) {
  auto clock = qvtime::FakeClock::New();
  ServerHandshakeConfig cfg = TestServerConfig();
  cfg.clock = clock;
  auto [ours, theirs] = netio::Pipe(1 << 20);
  Result<ServerSession> server;
  Task t = Go("ssh-test-srv", [&, ours = ours] { server = ServerHandshake(ours, cfg); });
  // The handshake arms its timer before it waits for the peer.
  const Time deadline = clock->Now().Add(cfg.timeout);
  ASSERT_TRUE(WaitUntil("handshake timer armed", [&] { return clock->ArmedAt(deadline) == 1; }));
  clock->Advance(cfg.timeout - kSecond);
  clock->Advance(kSecond);
  t.Join();
  ASSERT_FALSE(server.ok());
  EXPECT_NE(server.error().Message().find("did not finish within 30s"), std::string::npos) << server.error().Message();
}

// Echoes every packet back until the connection ends.
void Echo(PacketLayer& layer) {
  while (true) {
    Result<Bytes> p = layer.ReadPacket();
    if (!p.ok() || layer.WritePacket(*p)) return;
  }
}

// Several writer tasks send numbered packets through re-keys as fast as they
// can, filling both directions of the pipe; a reader checks that the echoes
// come back complete and in each writer's order. A reader that waited on the
// write mutex for its KEXINIT here would wait for the echo server, which waits
// for it.
class RekeyTraffic {
 public:
  static constexpr int kWriters = 4;

  explicit RekeyTraffic(PacketLayer& client) : client_(client) {
    reader_ = Go("ssh-test-rd", [this] { Read(); });
    for (int w = 0; w < kWriters; ++w) writers_.Go("ssh-test-wr", [this, w] { Write(w); });
  }
  ~RekeyTraffic() { Stop(); }

  // Stops the writers and waits until every echo is back.
  void Stop() {
    stop_ = true;
    writers_.Wait();
    MutexLock l(mu_);
    done_cv_.Wait(mu_, [&]() HV_REQUIRES(mu_) { return received_ == sent_ || failed_; });
  }
  int received() {
    MutexLock l(mu_);
    return received_;
  }
  bool failed() {
    MutexLock l(mu_);
    return failed_;
  }
  void Close() {
    (void)client_.Close();
    reader_.Join();
  }

 private:
  void Write(int w) {
    for (uint32_t i = 0; !stop_ || i < 50; ++i) {
      Bytes p = Writer(kMsgChannelData).Byte(static_cast<uint8_t>(w)).Uint32(i).bytes();
      p.resize(2000 + 97 * (i % 20), static_cast<uint8_t>(i));
      {
        MutexLock l(mu_);
        ++sent_;
      }
      if (client_.WritePacket(p)) return Fail();
    }
  }

  void Read() {
    uint32_t next[kWriters] = {};
    while (true) {
      Result<Bytes> p = client_.ReadPacket();
      if (!p.ok()) return Fail();  // after Close, too late to matter
      Reader r(*p);
      (void)r.Byte();
      const uint8_t w = r.Byte().value_or(kWriters);
      if (w >= kWriters || r.Uint32().value_or(UINT32_MAX) != next[w]++) return Fail();
      MutexLock l(mu_);
      ++received_;
      done_cv_.SignalAll();
    }
  }

  void Fail() {
    MutexLock l(mu_);
    failed_ = true;
    done_cv_.SignalAll();
  }

  PacketLayer& client_;
  std::atomic<bool> stop_{false};
  Task reader_;
  TaskGroup writers_;
  Mutex mu_;
  CondVar done_cv_;
  int sent_ HV_GUARDED_BY(mu_) = 0;
  int received_ HV_GUARDED_BY(mu_) = 0;
  bool failed_ HV_GUARDED_BY(mu_) = false;
};

TEST(TransportTest, RekeyByVolumeWithWritersCrossingIt) {
  ClientHandshakeConfig client_cfg = TestClientConfig();
  client_cfg.rekey.bytes = 256 * 1024;
  ConnectedPair pair = ConnectPair(client_cfg, TestServerConfig());
  ASSERT_TRUE(pair.client.ok() && pair.server.ok());
  Task echo = Go("ssh-test-echo", [&] { Echo(*pair.server->packets); });
  {
    RekeyTraffic traffic(**pair.client);
    EXPECT_TRUE(WaitUntil("six exchanges",
                          [&] { return pair.client_transport().exchanges() >= 6 || traffic.failed(); }));
    traffic.Stop();
    EXPECT_FALSE(traffic.failed());
    std::printf("%d packets echoed across %llu key exchanges\n", traffic.received(),
                static_cast<unsigned long long>(pair.client_transport().exchanges()));
    traffic.Close();
  }
  echo.Join();
  EXPECT_GE(pair.server_transport().exchanges(), 6u);
}

TEST(TransportTest, RekeyByTimeWithWritersCrossingIt) {
  auto clock = qvtime::FakeClock::New();
  ClientHandshakeConfig client_cfg = TestClientConfig();
  client_cfg.clock = clock;
  client_cfg.rekey.interval = std::chrono::minutes(10);
  ServerHandshakeConfig server_cfg = TestServerConfig();
  server_cfg.clock = clock;
  ConnectedPair pair = ConnectPair(client_cfg, server_cfg);
  ASSERT_TRUE(pair.client.ok() && pair.server.ok());
  Task echo = Go("ssh-test-echo", [&] { Echo(*pair.server->packets); });
  {
    RekeyTraffic traffic(**pair.client);
    for (uint64_t round = 2; round <= 4; ++round) {
      clock->Advance(client_cfg.rekey.interval);
      EXPECT_TRUE(WaitUntil("exchange after the interval",
                            [&] { return pair.client_transport().exchanges() >= round || traffic.failed(); }));
    }
    traffic.Stop();
    EXPECT_FALSE(traffic.failed());
    EXPECT_EQ(pair.client_transport().exchanges(), 4u);
    traffic.Close();
  }
  echo.Join();
}

}  // namespace
}  // namespace halvern::ssh
