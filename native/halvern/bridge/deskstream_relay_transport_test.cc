// The relay client against a scripted relay on loopback (which answers
// registers and keepalives with pongs unless told not to, and records what
// it got) and against the devnet relay server.
#include "halvern/bridge/deskstream_relay_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "devnet/deskrelay/server.h"
#include "net/netio/socket.h"
#include "qvtime/fake_clock.h"

namespace halvern::bridge {
namespace {
namespace relay_transport_test {

using std::chrono::milliseconds;

bool WaitFor(const std::function<bool()>& f) {
  for (int i = 0; i < 3000; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return f();
}

class ScriptedRelay {
 public:
  ScriptedRelay() {
    sock_ = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(2000);
      for (;;) {
        netip::AddrPort from;
        Result<size_t> n = sock_->ReadFrom(buf, &from);
        if (!n.ok()) return;
        const uint8_t type = *n >= 8 ? buf[5] : 0;
        {
          MutexLock l(mu_);
          types_.push_back(type);
          client_ = from;
        }
        if ((type == 1 || type == 3) && answer) Inject(deskRelayType::pong);
      }
    });
  }
  ~ScriptedRelay() {
    (void)sock_->Close();
    thread_.join();
  }
  netip::AddrPort addr() const { return sock_->LocalAddr().ip; }
  void Inject(deskRelayType t, std::span<const uint8_t> payload = {}) { InjectRaw(*buildDeskRelayDatagram(t, payload)); }
  void InjectRaw(std::span<const uint8_t> d) {
    netip::AddrPort to;
    {
      MutexLock l(mu_);
      to = client_;
    }
    (void)sock_->WriteTo(d, to);
  }
  size_t Count(uint8_t type) {
    MutexLock l(mu_);
    return size_t(std::count(types_.begin(), types_.end(), type));
  }
  std::atomic<bool> answer{true};

 private:
  std::shared_ptr<netio::PacketConn> sock_;
  Mutex mu_;
  std::vector<uint8_t> types_ HV_GUARDED_BY(mu_);
  netip::AddrPort client_ HV_GUARDED_BY(mu_);
  std::thread thread_;
};

std::shared_ptr<deskRelaySeal> Seal(const deskRelayKey& k, deskSealSide side) { return *deskRelaySeal::create(k, side); }

struct ConnFixture {
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  deskRelayKey key = deskRelayKey::random();
  ScriptedRelay relay;
  std::shared_ptr<deskRelayPacketConn> Dial() {
    Result<std::shared_ptr<deskRelayPacketConn>> c = deskRelayPacketConn::dial(
        relay.addr(), kDeskRelayRoleViewer, "ticket", Seal(key, deskSealSide::viewer), clock);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }
};

TEST(DeskRelayDatagram, SizesAndChecks) {
  Result<std::vector<uint8_t>> full = buildDeskRelayDatagram(deskRelayType::data, std::vector<uint8_t>(1492, 7));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->size(), 1500u);
  EXPECT_EQ(buildDeskRelayDatagram(deskRelayType::data, std::vector<uint8_t>(1493)).error().Message(),
            "relay: frame too large");
  ASSERT_TRUE(parseDeskRelayDatagram(*full).has_value());
  EXPECT_EQ(parseDeskRelayDatagram(*full)->payload.size(), 1492u);

  std::vector<uint8_t> d = *buildDeskRelayDatagram(deskRelayType::data, std::vector<uint8_t>(192));
  d[6] = 0;
  d[7] = 200;  // says 200, 199 arrive
  EXPECT_FALSE(parseDeskRelayDatagram(std::span(d).first(199)).has_value());
  struct Row {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"data", [](auto&) {}, true},
      {"version 2", [](auto& b) { b[4] = 2; }, false},
      {"magic", [](auto& b) { b[0] = 'X'; }, false},
      {"register", [](auto& b) { b[5] = 1; }, false},
      {"keepalive", [](auto& b) { b[5] = 3; }, false},
      {"pong", [](auto& b) { b[5] = 4; }, true},
      {"paired", [](auto& b) { b[5] = 5; }, true},
      {"close", [](auto& b) { b[5] = 6; }, false},
      {"unknown", [](auto& b) { b[5] = 9; }, false},
      {"short", [](auto& b) { b.resize(7); }, false},
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> b = *buildDeskRelayDatagram(deskRelayType::data, std::vector<uint8_t>(3));
    r.edit(b);
    EXPECT_EQ(parseDeskRelayDatagram(b).has_value(), r.kept) << r.name;
  }
}

TEST(DeskRelayAddress, OnlyGlobalUnicastUnlessAllowed) {
  auto resolver = netio::NewPoolResolver(1, [](const std::string& host) -> Result<std::vector<netip::Addr>> {
    if (host == "home.example") return std::vector<netip::Addr>{netip::MustParseAddr("192.168.1.1")};
    if (host == "mixed.example") {
      return std::vector<netip::Addr>{netip::MustParseAddr("198.51.100.7"), netip::MustParseAddr("10.1.1.1")};
    }
    if (host == "relay.example") return std::vector<netip::Addr>{netip::MustParseAddr("198.51.100.7")};
    return Errorf("lookup %s: no such host", host);
  });
  struct Row {
    std::string addr, allow;
    std::string want;  // the address dialled, or "" for refused
  };
  const std::vector<Row> rows = {
      {"198.51.100.7:3478", "", "198.51.100.7:3478"},
      {"[2001:db8::7]:3478", "", "[2001:db8::7]:3478"},
      {"relay.example:3478", "", "198.51.100.7:3478"},
      {"10.0.0.5:3478", "", ""},
      {"172.16.0.1:3478", "", ""},
      {"127.0.0.1:3478", "", ""},
      {"100.64.1.2:3478", "", ""},
      {"169.254.1.1:3478", "", ""},
      {"[fd7a:115c:a1e0::1]:3478", "", ""},
      {"[fe80::1]:3478", "", ""},
      {"[::1]:3478", "", ""},
      {"224.0.0.1:3478", "", ""},
      {"0.0.0.0:3478", "", ""},
      {"[::ffff:10.0.0.5]:3478", "", ""},
      {"home.example:3478", "", ""},
      {"mixed.example:3478", "", ""},
      {"nowhere.example:3478", "", ""},
      {"198.51.100.7", "", ""},
      {"198.51.100.7:0", "", ""},
      {"198.51.100.7:x", "", ""},
      {"127.0.0.1:3478", "127.0.0.1:3478", "127.0.0.1:3478"},
      {"127.0.0.1:3478", "10.0.0.1:1, 127.0.0.1:3478", "127.0.0.1:3478"},
      {"127.0.0.1:3479", "127.0.0.1:3478", ""},
  };
  for (const Row& r : rows) {
    Result<netip::AddrPort> got = checkDeskRelayAddr(Background(), r.addr, r.allow, resolver);
    EXPECT_EQ(got.ok() ? got->String() : "", r.want) << r.addr << " allow " << r.allow
                                                     << (got.ok() ? "" : ": " + got.error().Message());
  }
}

TEST(DeskRelayConn, PongAge) {
  const Time now = Time::Unix(1700000000, 0);
  EXPECT_EQ(deskRelayPongAge(0, now), Duration(int64_t(1) << 62));
  EXPECT_EQ(deskRelayPongAge(now.Add(-3 * kSecond).UnixNano(), now), 3 * kSecond);
  ConnFixture f;
  auto c = f.Dial();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pongAge(f.clock->Now()), Duration::zero()) << "the dial waited for a pong";
  f.clock->Advance(7 * kSecond);
  EXPECT_EQ(c->pongAge(f.clock->Now()), 7 * kSecond);
}

TEST(DeskRelayConn, ReadDeadlines) {
  ConnFixture f;
  auto c = f.Dial();
  ASSERT_TRUE(c);
  std::vector<uint8_t> buf(100);
  ASSERT_FALSE(c->SetReadDeadline(Time::Now().Add(-kSecond)));
  const Time start = Time::Now();
  Result<size_t> n = c->ReadFrom(buf, nullptr);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), netio::ErrTimeout()));
  EXPECT_LT(Time::Now().Sub(start), kSecond);

  ASSERT_FALSE(c->SetReadDeadline(Time()));
  std::atomic<bool> returned{false};
  Error got;
  std::thread reader([&] {
    Result<size_t> r = c->ReadFrom(buf, nullptr);
    got = r.ok() ? Error() : r.error();
    returned = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(returned) << "no deadline: it waits";
  (void)c->Close();
  reader.join();
  EXPECT_TRUE(Is(got, netio::ErrClosed()));
}

TEST(DeskRelayConn, ReregisterWaitsForAFreshPong) {
  ConnFixture f;
  auto c = f.Dial();
  ASSERT_TRUE(c);
  // Pongs nobody consumed fill the notice queue; then the relay goes quiet.
  for (int i = 0; i < 10; i++) f.relay.Inject(deskRelayType::pong);
  std::this_thread::sleep_for(milliseconds(100));
  f.relay.answer = false;
  Error err;
  std::atomic<bool> done{false};
  std::thread t([&] {
    err = c->sendRegister(kDeskRelayRoleViewer, "ticket", "relay: no PONG (re-register unanswered)");
    done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return f.relay.Count(1) == 2; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(done) << "old pongs do not answer a new register";
  f.clock->Advance(1500 * kMillisecond);
  t.join();
  EXPECT_EQ(err.Message(), "relay: no PONG (re-register unanswered)");

  f.relay.answer = true;
  EXPECT_FALSE(c->sendRegister(kDeskRelayRoleViewer, "ticket", "unanswered"));
}

TEST(DeskRelayConn, ClosingTwiceSendsOneCloseDatagram) {
  ConnFixture f;
  auto c = f.Dial();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(c->Close());
  ASSERT_TRUE(WaitFor([&] { return f.relay.Count(6) == 1; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(f.relay.Count(6), 1u);
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE(Is(c->ReadFrom(buf, nullptr).error(), netio::ErrClosed()));
  EXPECT_FALSE(c->WriteTo(buf, {}).ok());
}

TEST(DeskRelayConn, UnansweredDialFailsWithItsText) {
  ConnFixture f;
  f.relay.answer = false;
  Result<std::shared_ptr<deskRelayPacketConn>> c;
  std::thread t([&] {
    c = deskRelayPacketConn::dial(f.relay.addr(), kDeskRelayRoleHost, "t",
                                  Seal(f.key, deskSealSide::host), f.clock);
  });
  ASSERT_TRUE(WaitFor([&] { return f.relay.Count(1) == 1; }));
  // The register leaves before its wait is armed: time moved earlier would
  // pass by a timer not yet made, and the dial would wait for ever.
  ASSERT_TRUE(WaitFor([&] { return f.clock->PendingTimers() > 0; }));
  f.clock->Advance(1500 * kMillisecond);
  t.join();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "relay: no PONG (UDP blocked or relay unreachable)");
}

// Two ends through the devnet relay: paired, sealed data both ways, and
// what the relay corrupts or repeats never reaches the reader.
TEST(DeskRelayConn, ThroughTheDevnetRelay) {
  deskrelay::Server server;
  std::shared_ptr<netio::PacketConn> sock = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
  const netip::AddrPort at = sock->LocalAddr().ip;
  ASSERT_FALSE(server.Serve(sock));
  auto clock = std::make_shared<qvtime::StdClock>();
  const deskRelayKey key = deskRelayKey::random();
  auto viewer = *deskRelayPacketConn::dial(at, kDeskRelayRoleViewer, "tk", Seal(key, deskSealSide::viewer), clock);
  auto host = *deskRelayPacketConn::dial(at, kDeskRelayRoleHost, "tk", Seal(key, deskSealSide::host), clock);
  ASSERT_FALSE(host->WaitPaired(10 * kSecond));
  ASSERT_FALSE(viewer->WaitPaired(10 * kSecond));
  EXPECT_FALSE(host->takePaired()) << "the notice was consumed";

  std::vector<uint8_t> buf(2000);
  auto read = [&](deskRelayPacketConn& c) -> std::string {
    (void)c.SetReadDeadline(Time::Now().Add(2 * kSecond));
    Result<size_t> n = c.ReadFrom(buf, nullptr);
    return n.ok() ? std::string(buf.begin(), buf.begin() + long(*n)) : n.error().Message();
  };
  const std::string rtp(1468, 'r');
  ASSERT_TRUE(host->WriteTo(std::span(reinterpret_cast<const uint8_t*>(rtp.data()), rtp.size()), {}).ok());
  EXPECT_EQ(read(*viewer), rtp);
  EXPECT_EQ(host->bytesSent.load(), 1468u);
  EXPECT_EQ(viewer->bytesRecv.load(), 1468u);
  EXPECT_FALSE(host->WriteTo(std::vector<uint8_t>(1469), {}).ok()) << "1,469 + 24 is above 1,492";
  ASSERT_TRUE(viewer->WriteTo(std::vector<uint8_t>{'b', 'a', 'c', 'k'}, {}).ok());
  EXPECT_EQ(read(*host), "back");

  server.corrupt_data = true;
  ASSERT_TRUE(host->WriteTo(std::vector<uint8_t>{'x'}, {}).ok());
  EXPECT_EQ(read(*viewer), "i/o timeout");
  EXPECT_EQ(viewer->seal()->dropped(), 1u);
  server.corrupt_data = false;
  ASSERT_TRUE(host->WriteTo(std::vector<uint8_t>{'y'}, {}).ok());
  EXPECT_EQ(read(*viewer), "y");
  (void)viewer->Close();
  (void)host->Close();
  server.Close();
}

TEST(DeskRelayConn, ReplayedDatagramIsDropped) {
  ConnFixture f;
  auto c = f.Dial();
  ASSERT_TRUE(c);
  auto host_seal = Seal(f.key, deskSealSide::host);
  const std::vector<uint8_t> d = *buildDeskRelayDatagram(deskRelayType::data, *host_seal->seal(std::vector<uint8_t>{'z'}));
  f.relay.InjectRaw(d);
  f.relay.InjectRaw(d);
  std::vector<uint8_t> buf(10);
  (void)c->SetReadDeadline(Time::Now().Add(2 * kSecond));
  ASSERT_EQ(*c->ReadFrom(buf, nullptr), 1u);
  (void)c->SetReadDeadline(Time::Now().Add(300 * kMillisecond));
  EXPECT_FALSE(c->ReadFrom(buf, nullptr).ok());
  EXPECT_EQ(c->seal()->dropped(), 1u);
}

}  // namespace relay_transport_test
}  // namespace
}  // namespace halvern::bridge
