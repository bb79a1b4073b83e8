// Desk video between two bridges on the test bed through the devnet relay
// on loopback (allowed by the knob), while the mesh status says the path is
// relayed: the session starts on the sealed relay with the offer's cap,
// survives what the relay corrupts, starts the picture afresh when the
// relay pairs again, falls back to TCP when the relay stops answering, and
// moves to direct UDP once the path turns direct, and the session's key
// shows in no log. The host refuses relays it must not dial and hellos
// without a key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/hex.h"
#include "base/sprintf.h"
#include "devnet/deskrelay/server.h"
#include "envknob/envknob.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_relay_viewer.h"
#include "halvern/bridge/deskstream_seal.h"
#include "net/netio/server_test_util.h"
#include "net/netio/socket.h"
#include "qvtime/fake_clock.h"
#include "types/logger/logger.h"

namespace halvern::bridge {
namespace {
namespace relay_session_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Moves a fake clock `rate` times faster than real time.
class FastClock {
 public:
  FastClock(std::shared_ptr<qvtime::FakeClock> c, int rate) : clock_(std::move(c)) {
    thread_ = std::thread([this, rate] {
      while (!stop_) {
        std::this_thread::sleep_for(milliseconds(1));
        clock_->Advance(milliseconds(rate));
      }
    });
  }
  ~FastClock() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<qvtime::FakeClock> clock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class DeskRelaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(host()->EnableDeskStream(true).find(R"("running":true)"), std::string::npos);
    t.capturer->SetFrameCallback([b = std::weak_ptr<Bridge>(host())](std::span<const uint8_t> f, const std::string& m) {
      if (std::shared_ptr<Bridge> br = b.lock()) br->OnDeskFrame(f, m);
    });
    std::shared_ptr<netio::PacketConn> sock = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
    relay_addr = sock->LocalAddr().ip.String();
    ASSERT_FALSE(relay.Serve(sock));
    envknob::Setenv("QV_DESK_RELAY_ALLOW", relay_addr);
    SetPath(false);
  }
  void TearDown() override {
    viewer()->CloseAllDeskStreams();
    envknob::Setenv("QV_DESK_RELAY_ALLOW", "");
  }
  std::shared_ptr<Bridge> host() { return t.b.b; }
  std::shared_ptr<Bridge> viewer() { return t.a.b; }
  std::string hostAddr() { return t.mesh.b()->addr().String(); }
  // Each node sees the other relayed, or direct.
  void SetPath(bool direct) { t.SetPaths(direct); }
  std::string Offer() { return Sprintf(R"({"relay":"%s","ticket":"tk-1"})", relay_addr); }
  std::string Stats() { return viewer()->DeskStreamStats(1); }
  size_t Frames() { return t.sink->Frames().size(); }
  bool WaitFor(const std::function<bool()>& f, Duration limit = 60 * kSecond) {
    const Time end = Time::Now().Add(limit);
    while (Time::Now().Before(end)) {
      if (f()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return f();
  }

  // The bridges' clocks run until the fixture goes, after the sessions.
  void Drive(int rate) {
    drive_a = std::make_unique<FastClock>(t.a.clock, rate);
    drive_b = std::make_unique<FastClock>(t.b.clock, rate);
  }

  // Declared first so they go last: a bridge's shutdown can wait on timers
  // of its clock.
  std::unique_ptr<FastClock> drive_a, drive_b;
  desktest::TwoBridges t;
  Mutex relay_log_mu;
  std::string relay_log HV_GUARDED_BY(relay_log_mu);
  deskrelay::Server relay{deskrelay::ServerOptions{.logf = logger::FromLines([this](std::string_view line) {
    MutexLock l(relay_log_mu);
    relay_log.append(line).append("\n");
  })}};
  std::string relay_addr;
};

TEST_F(DeskRelaySessionTest, VideoFlowsSealedOverTheRelayAndRepairsAfterCorruption) {
  Drive(1);
  const std::string init = viewer()->DeskStreamConnect(hostAddr(), Offer(), false);
  ASSERT_TRUE(Has(init, R"("ok":true)")) << init;
  ASSERT_TRUE(WaitFor([&] { return Has(Stats(), R"("transport":"udprelay")"); })) << Stats();
  EXPECT_TRUE(Has(Stats(), Sprintf(R"("node":"%s")", relay_addr))) << Stats();
  EXPECT_TRUE(Has(Stats(), R"("relayed":true)")) << Stats();
  ASSERT_TRUE(WaitFor([&] { return Has(t.b.BackendLog(), "video now over udp relay " + relay_addr + " (cap 3000000 bps)"); }))
      << t.b.BackendLog();
  const size_t before = Frames();
  ASSERT_TRUE(WaitFor([&] { return Frames() > before + 10; })) << Frames();

  // The host answers one recovery request per 2 s of recovery frames, and
  // the swap onto the relay sent one: corrupt after that.
  std::this_thread::sleep_for(seconds(3));
  relay.corrupt_data = true;
  std::this_thread::sleep_for(milliseconds(500));
  relay.corrupt_data = false;
  const size_t after = Frames();
  EXPECT_TRUE(WaitFor([&] { return Frames() > after + 10; }, 20 * kSecond)) << "the picture repairs " << Frames() << " " << Stats();
  EXPECT_TRUE(Has(Stats(), R"("transport":"udprelay")")) << Stats();
}

// The viewer's control connection to B, through the test: what the viewer
// sends is kept. It leaves from A's mesh address, so B knows who calls.
class ControlTap {
 public:
  ControlTap(netip::Addr from, netip::AddrPort to) : ln_(*netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"))) {
    accept_ = std::thread([this, from, to] {
      Result<std::shared_ptr<netio::Conn>> viewer = ln_->Accept();
      if (!viewer.ok()) return;
      std::shared_ptr<netio::Conn> host = netio::testing::DialTCPFrom(from.String(), to);
      if (!host) {
        (void)(*viewer)->Close();
        return;
      }
      {
        MutexLock l(mu_);
        conns_ = {*viewer, host};
      }
      std::thread back([v = *viewer, host] { Copy(*host, *v, nullptr); });
      Copy(**viewer, *host, this);
      back.join();
    });
  }
  ~ControlTap() {
    (void)ln_->Close();
    {
      MutexLock l(mu_);
      for (const std::shared_ptr<netio::Conn>& c : conns_) (void)c->Close();
    }
    accept_.join();
  }
  netip::AddrPort addr() const { return ln_->LocalAddr().ip; }
  // The first line the viewer sent: its hello.
  std::string FirstLine() {
    MutexLock l(mu_);
    return sent_.substr(0, sent_.find('\n'));
  }

 private:
  static void Copy(netio::Conn& from, netio::Conn& to, ControlTap* keep) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      Result<size_t> n = from.Read(buf);
      if (!n.ok()) break;
      if (keep) {
        MutexLock l(keep->mu_);
        keep->sent_.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      if (!to.Write(std::span(buf).first(*n)).ok()) break;
    }
    (void)to.Close();
  }

  std::shared_ptr<netio::Listener> ln_;
  Mutex mu_;
  std::vector<std::shared_ptr<netio::Conn>> conns_ HV_GUARDED_BY(mu_);
  std::string sent_ HV_GUARDED_BY(mu_);
  std::thread accept_;
};

// The ways a log line might carry the key's bytes.
std::vector<std::pair<std::string, std::string>> KeyEncodings(const deskRelayKey& key) {
  const std::span<const uint8_t> raw = key.bytes();
  std::string unpadded = key.base64();
  unpadded.erase(unpadded.find_last_not_of('=') + 1);
  std::string url = unpadded;
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  std::string hex = HexEncode(raw), upper = hex;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string decimal = "[";
  for (uint8_t b : raw) decimal += (decimal.size() > 1 ? " " : "") + std::to_string(b);
  decimal += "]";
  return {{"Base64", key.base64()},
          {"unpadded Base64", unpadded},
          {"URL-safe Base64", url},
          {"hex", hex},
          {"upper-case hex", upper},
          {"decimal bytes", decimal},
          {"raw bytes", std::string(raw.begin(), raw.end())},
          {"12 bytes of the hex", hex.substr(20, 24)}};
}

// The key the viewer draws travels only in its hello: it is found there
// (as the test sees the hello cross), and in no encoding in either end's
// backend or user log, status or stats, nor in what the relay logged, after
// a session that went through dropped datagrams, a new pairing and a close.
TEST_F(DeskRelaySessionTest, TheKeyAppearsInNoLog) {
  Drive(1);
  ControlTap tap(t.mesh.a()->addr(), netip::MustParseAddrPort(t.mesh.b()->ListenAddr(kDeskCtlPort)));
  // A's engine knows B at the tap's address too, and relayed.
  t.mesh.a()->Api([&](bridgetest::FakeApi& api) {
    for (auto& [k, p] : *api.status.Peer) p->CorvaneIPs = std::vector<netip::Addr>{t.mesh.b()->addr(), tap.addr().addr()};
  });
  const std::string init = viewer()->DeskStreamConnect(tap.addr().String(), Offer(), false);
  ASSERT_TRUE(Has(init, R"("ok":true)")) << init;
  ASSERT_TRUE(WaitFor([&] { return Has(Stats(), R"("transport":"udprelay")"); })) << Stats();
  const size_t before = Frames();
  ASSERT_TRUE(WaitFor([&] { return Frames() > before + 10; })) << Frames();
  const std::string stats = Stats();
  relay.corrupt_data = true;
  relay.repeat_paired = true;
  ASSERT_TRUE(WaitFor([&] { return Has(t.b.BackendLog(), "re-paired after a recovery"); })) << t.b.BackendLog();
  relay.corrupt_data = false;
  relay.repeat_paired = false;
  viewer()->CloseAllDeskStreams();
  ASSERT_TRUE(WaitFor([&] {
    MutexLock l(host()->DeskHostForTest()->mu);
    return host()->DeskHostForTest()->sessions.empty();
  }));

  const nlohmann::json hello = nlohmann::json::parse(tap.FirstLine(), nullptr, false);
  ASSERT_TRUE(hello.is_object()) << tap.FirstLine();
  EXPECT_EQ(hello.value("t", ""), "ctl.hello");
  EXPECT_EQ(hello.value("wantVideoRelay", false), true);
  EXPECT_EQ(hello.value("relayAddr", ""), relay_addr);
  EXPECT_EQ(hello.value("relayCapBps", 0), 3'000'000);
  Result<deskRelayKey> key = deskRelayKey::fromBase64(hello.value("relayKey", ""));
  ASSERT_TRUE(key.ok()) << tap.FirstLine();

  std::string relay_said;
  {
    MutexLock l(relay_log_mu);
    relay_said = relay_log;
  }
  const std::vector<std::pair<std::string, std::string>> places = {
      {"A's backend log", t.a.BackendLog()}, {"B's backend log", t.b.BackendLog()},
      {"A's user log", viewer()->Logs(0)},   {"B's user log", host()->Logs(0)},
      {"A's status", viewer()->Status()},    {"B's status", host()->Status()},
      {"A's stats", stats},                  {"the relay's log", relay_said},
  };
  for (const auto& [place, text] : places) {
    for (const auto& [encoding, form] : KeyEncodings(*key)) {
      EXPECT_FALSE(Has(text, form)) << "the key's " << encoding << " in " << place;
    }
  }
  EXPECT_TRUE(Has(t.b.BackendLog(), "video now over udp relay")) << "the logs looked at are the session's";
}

// The offer's cap reaches the host through the hello, and the host counts
// it as the relay's capacity.
TEST_F(DeskRelaySessionTest, TheOffersCapTravelsInTheHello) {
  Drive(1);
  const std::string offer = Sprintf(R"({"relay":"%s","ticket":"tk-2","max_bitrate_bps":2500000})", relay_addr);
  ASSERT_TRUE(Has(viewer()->DeskStreamConnect(hostAddr(), offer, false), R"("ok":true)"));
  ASSERT_TRUE(WaitFor([&] {
    return Has(t.b.BackendLog(), "video now over udp relay " + relay_addr + " (cap 2500000 bps)");
  })) << t.b.BackendLog();
  EXPECT_EQ(host()->DeskHostForTest()->relayCapMin(), 2'500'000);
  const size_t before = Frames();
  EXPECT_TRUE(WaitFor([&] { return Frames() > before + 10; })) << "sealed video opens at the viewer";
}

// A relay that says "paired" again (after a re-register of either end)
// makes the host start the picture afresh.
TEST_F(DeskRelaySessionTest, ARepeatedPairingForcesAKeyframe) {
  Drive(1);
  ASSERT_TRUE(Has(viewer()->DeskStreamConnect(hostAddr(), Offer(), false), R"("ok":true)"));
  ASSERT_TRUE(WaitFor([&] { return Has(t.b.BackendLog(), "video now over udp relay"); })) << t.b.BackendLog();
  auto keys = [&] {
    size_t n = 0;
    for (const desktest::SinkFrame& f : t.sink->Frames()) n += f.key ? 1 : 0;
    return n;
  };
  // The swap onto the relay asked for one; the encoder's own interval is
  // longer than this test.
  ASSERT_TRUE(WaitFor([&] { return keys() > 0; })) << Frames();
  const size_t before = keys();
  relay.repeat_paired = true;
  ASSERT_TRUE(WaitFor([&] {
    return Has(t.b.BackendLog(), "session 1: relay watchdog: session re-paired after a recovery; forcing keyframe");
  })) << t.b.BackendLog();
  relay.repeat_paired = false;
  EXPECT_TRUE(WaitFor([&] { return keys() > before; }, 20 * kSecond)) << keys();
  EXPECT_TRUE(Has(Stats(), R"("transport":"udprelay")")) << Stats();
}

TEST_F(DeskRelaySessionTest, ThePathTurningDirectMigratesTheSession) {
  Drive(1);
  ASSERT_TRUE(Has(viewer()->DeskStreamConnect(hostAddr(), Offer(), false), R"("ok":true)"));
  ASSERT_TRUE(WaitFor([&] { return Has(Stats(), R"("transport":"udprelay")"); })) << Stats();
  SetPath(true);
  ASSERT_TRUE(WaitFor([&] { return Has(Stats(), R"("transport":"udp")"); })) << Stats();
  EXPECT_TRUE(Has(Stats(), R"("relayed":true,"migratedDirect":true)")) << Stats();
  EXPECT_TRUE(WaitFor([&] { return Has(t.b.BackendLog(), "session 1: video migrated udprelay -> direct corvnet RTP"); }))
      << t.b.BackendLog();
  const size_t before = Frames();
  EXPECT_TRUE(WaitFor([&] { return Frames() > before + 10; })) << "video goes on over direct UDP";
  EXPECT_TRUE(WaitFor([&] { return Has(t.a.BackendLog(), "supervisor retiring"); })) << t.a.BackendLog();
}

// A relay that stops answering: the viewer re-registers, then redials, and
// since the redial cannot register either it takes TCP video well before
// the 45 s that a redial which registered would wait.
TEST_F(DeskRelaySessionTest, ASilentRelayEndsOnTCPVideo) {
  Drive(4);
  ASSERT_TRUE(Has(viewer()->DeskStreamConnect(hostAddr(), Offer(), false), R"("ok":true)"));
  ASSERT_TRUE(WaitFor([&] { return Has(Stats(), R"("transport":"udprelay")"); })) << Stats();
  relay.drop_pongs = true;
  ASSERT_TRUE(WaitFor([&] { return Has(Stats(), R"("transport":"tcp")"); }, 120 * kSecond)) << Stats();
  EXPECT_TRUE(WaitFor([&] { return Has(t.a.BackendLog(), "relay watchdog: fell back to tcp video"); }))
      << t.a.BackendLog();
  // The viewer escalates step by step; a redial that cannot register takes
  // TCP at once.
  const std::string log = t.a.BackendLog();
  size_t at = 0;
  for (const char* step : {"viewer 1: relay watchdog: path suspect (", "viewer 1: relay watchdog: re-register failed: ",
                           "viewer 1: relay watchdog: path stale (last pong ", "viewer 1: relay watchdog: redial register failed: ",
                           "viewer 1: relay watchdog: relay could not be redialed; dialing tcp video",
                           "viewer 1: relay watchdog: fell back to tcp video"}) {
    at = log.find(step, at);
    ASSERT_NE(at, std::string::npos) << "no \"" << step << "\" after the step before it:\n" << log;
  }
  const size_t before = Frames();
  EXPECT_TRUE(WaitFor([&] { return Frames() > before + 10; })) << "video goes on over TCP";
}

// The host's answer to a raw hello asking for the relay.
class DeskRelayGrantTest : public DeskRelaySessionTest {
 protected:
  std::string Welcome(const std::string& relay_fields) {
    Result<std::shared_ptr<netio::Conn>> c =
        t.mesh.a()->Dial(Background(), "tcp", Sprintf("%s:%d", hostAddr(), kDeskCtlPort));
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return "";
    conns.push_back(*c);
    (void)(*c)->SetReadDeadline(Time::Now().Add(seconds(30)));
    auto reader = std::make_shared<DeskLineReader>(*c, kDeskViewerHandshakeBuffer);
    readers.push_back(reader);
    bridgetest::Send(**c, R"({"t":"ctl.hello","videoPort":5000,"codecs":["h264"],"wantVideoRelay":true,)" +
                              relay_fields + "}\n");
    for (;;) {
      Result<std::string> l = reader->ReadLine();
      if (!l.ok()) return "error: " + l.error().Message();
      if (Has(*l, "ctl.welcome")) return *l;
    }
  }
  std::string Fields(const std::string& addr, bool key) {
    std::string f = Sprintf(R"("relayAddr":"%s","relayTicket":"tk","relayCapBps":3000000)", addr);
    if (key) f += Sprintf(R"(,"relayKey":"%s")", deskRelayKey::random().base64());
    return f;
  }
  std::vector<std::shared_ptr<netio::Conn>> conns;
  std::vector<std::shared_ptr<DeskLineReader>> readers;
};

TEST_F(DeskRelayGrantTest, GrantsOnlyASealedRelayAtAnAddressItMayDial) {
  Drive(1);
  const std::string granted = Welcome(Fields(relay_addr, true));
  EXPECT_TRUE(Has(granted, R"("videoRelay":true,"relaySealed":true)")) << granted;

  // What follows is refused before anything is sent: a relay at the trap
  // would see a register.
  std::shared_ptr<netio::PacketConn> trap = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
  const std::string trap_addr = trap->LocalAddr().ip.String();
  envknob::Setenv("QV_DESK_RELAY_ALLOW", trap_addr);
  const std::string no_key = Welcome(Fields(trap_addr, false));
  EXPECT_FALSE(Has(no_key, "videoRelay")) << no_key;
  EXPECT_FALSE(Has(no_key, "relaySealed")) << no_key;
  EXPECT_TRUE(WaitFor([&] { return Has(t.b.BackendLog(), "relay refused: relay key: not the Base64 of 32 bytes"); }))
      << t.b.BackendLog();

  envknob::Setenv("QV_DESK_RELAY_ALLOW", "");
  for (const std::string& addr : {std::string("10.0.0.5:3478"), trap_addr, std::string("[fd7a:115c:a1e0::1]:3478")}) {
    const std::string w = Welcome(Fields(addr, true));
    EXPECT_FALSE(Has(w, "videoRelay")) << addr << ": " << w;
    EXPECT_TRUE(WaitFor([&] { return Has(t.b.BackendLog(), Sprintf(R"(relay address "%s" refused: )", addr)); }))
        << addr;
  }
  // A name for the trap's loopback address. The log admits three lines of
  // one kind per 30 s, so this refusal shows in the welcome and the trap.
  const std::string by_name = Sprintf("localhost:%d", trap->LocalAddr().ip.port());
  const std::string w = Welcome(Fields(by_name, true));
  EXPECT_FALSE(Has(w, "videoRelay")) << by_name << ": " << w;
  // The viewer refuses such an offer too, and takes TCP video.
  const std::string init =
      viewer()->DeskStreamConnect(hostAddr(), Sprintf(R"({"relay":"%s","ticket":"tk"})", trap_addr), false);
  ASSERT_TRUE(Has(init, R"("ok":true)")) << init;
  uint32_t newest = 0;
  {
    MutexLock l(host()->DeskHostForTest()->mu);
    for (const auto& [id, session] : host()->DeskHostForTest()->sessions) newest = std::max(newest, id);
  }
  EXPECT_TRUE(WaitFor([&] { return Has(viewer()->DeskStreamStats(int32_t(newest)), R"("transport":"tcp")"); }))
      << viewer()->DeskStreamStats(int32_t(newest));
  EXPECT_TRUE(WaitFor([&] {
    return Has(t.a.BackendLog(),
               Sprintf(R"(viewer relay pre-register failed, keeping tcp video: relay address "%s" refused: )", trap_addr));
  })) << t.a.BackendLog();
  std::vector<uint8_t> buf(2000);
  (void)trap->SetReadDeadline(Time::Now().Add(300 * kMillisecond));
  Result<size_t> got = trap->ReadFrom(buf, nullptr);
  EXPECT_FALSE(got.ok()) << "the trap got " << *got << " bytes";
}

TEST_F(DeskRelayGrantTest, ARelayPairedAfterTheViewerTookTCPKeepsTCP) {
  Drive(1);
  const deskRelayKey key = deskRelayKey::random();
  const std::string welcome = Welcome(Sprintf(R"("relayAddr":"%s","relayTicket":"late","relayKey":"%s",)"
                                              R"("wantVideoTcp":true)",
                                              relay_addr, key.base64()));
  ASSERT_TRUE(Has(welcome, R"("videoTcp":true)")) << welcome;
  ASSERT_TRUE(Has(welcome, R"("relaySealed":true)")) << welcome;
  deskCtlWelcome w;
  ASSERT_FALSE(wire::Unmarshal(welcome, &w));
  Result<std::shared_ptr<netio::Conn>> tcp =
      t.mesh.a()->Dial(Background(), "tcp", Sprintf("%s:%d", hostAddr(), kDeskVideoTCPPort));
  ASSERT_TRUE(tcp.ok());
  bridgetest::Send(**tcp, Sprintf(R"({"t":"video.hello","sessionId":%d})", w.sessionId) + "\n");
  auto kind = [&] {
    std::shared_ptr<deskStreamHost> h = host()->DeskHostForTest();
    std::shared_ptr<deskSession> s;
    {
      MutexLock l(h->mu);
      auto it = h->sessions.find(w.sessionId);
      if (it != h->sessions.end()) s = it->second;
    }
    std::shared_ptr<deskVideoSession> v = s ? s->videoPath() : nullptr;
    return v ? v->transportKind() : std::string();
  };
  ASSERT_TRUE(WaitFor([&] { return kind() == "tcp"; })) << kind();
  // Only now does the viewer register: the pair completes, the host keeps TCP.
  auto pc = deskRelayPacketConn::dial(netip::MustParseAddrPort(relay_addr), kDeskRelayRoleViewer, "late",
                                      *deskRelaySeal::create(key, deskSealSide::viewer),
                                      std::make_shared<qvtime::StdClock>());
  ASSERT_TRUE(pc.ok());
  ASSERT_FALSE((*pc)->WaitPaired(10 * kSecond));
  EXPECT_TRUE(WaitFor([&] {
    return Has(t.b.BackendLog(), Sprintf("session %d: relay paired after viewer took tcp; keeping tcp", w.sessionId));
  })) << t.b.BackendLog();
  EXPECT_FALSE(Has(t.b.BackendLog(), "video now over udp relay"));
  EXPECT_EQ(kind(), "tcp");
  (void)(*pc)->Close();
  (void)(*tcp)->Close();
}

// A host whose relay stops answering commands TCP video 45 s into the bad
// spell and repeats the command every 5 s while the session stays on the
// relay, since one lost line would strand it there.
TEST_F(DeskRelayGrantTest, TheHostRepeatsTheTCPCommandUntilTheViewerMoves) {
  Drive(4);
  const deskRelayKey key = deskRelayKey::random();
  auto pc = deskRelayPacketConn::dial(netip::MustParseAddrPort(relay_addr), kDeskRelayRoleViewer, "stuck",
                                      *deskRelaySeal::create(key, deskSealSide::viewer),
                                      std::make_shared<qvtime::StdClock>());
  ASSERT_TRUE(pc.ok());
  const std::string welcome = Welcome(Sprintf(R"("relayAddr":"%s","relayTicket":"stuck","relayKey":"%s")",
                                              relay_addr, key.base64()));
  ASSERT_TRUE(Has(welcome, R"("relaySealed":true)")) << welcome;
  ASSERT_TRUE(WaitFor([&] { return Has(t.b.BackendLog(), "video now over udp relay"); })) << t.b.BackendLog();
  relay.drop_pongs = true;
  const Time dropped = t.b.clock->Now();
  std::vector<Time> commands;
  DeskLineReader& r = *readers.back();
  (void)conns.back()->SetReadDeadline(Time::Now().Add(seconds(60)));
  while (commands.size() < 3) {
    Result<std::string> line = r.ReadLine();
    ASSERT_TRUE(line.ok()) << line.error().Message() << " after " << commands.size() << " commands";
    if (*line == R"({"t":"ctl.video_tcp"})") commands.push_back(t.b.clock->Now());
  }
  // The spell begins once the last pong is over 7 s old, at least 2 s
  // after the drop (keepalives go every 5 s), and TCP is due 45 s later.
  EXPECT_GE(commands[0].Sub(dropped), 47 * kSecond);
  EXPECT_LT(commands[0].Sub(dropped), 60 * kSecond);
  // Read times, not send times: one line may wait a moment longer to be
  // read than the one before, so the spacing seen may be a little short.
  for (size_t i = 1; i < commands.size(); i++) {
    EXPECT_GE(commands[i].Sub(commands[i - 1]), 5 * kSecond - 200 * kMillisecond);
    EXPECT_LT(commands[i].Sub(commands[i - 1]), 7 * kSecond);
  }
  const std::string log = t.b.BackendLog();
  EXPECT_TRUE(Has(log, "relay watchdog: path suspect (last pong")) << log;
  EXPECT_TRUE(Has(log, "relay watchdog: redial register failed")) << log;
  EXPECT_TRUE(Has(log, "relay watchdog: relay still dead after redial; commanding tcp video fallback")) << log;
  (void)(*pc)->Close();
}

TEST(DeskRelayViewer, HelloFieldsAndTheSealedGrant) {
  deskrelay::Server server;
  std::shared_ptr<netio::PacketConn> sock = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_FALSE(server.Serve(sock));
  deskViewerRelay r;
  r.offer = parseDeskRelayOffer(R"({"relay":"198.51.100.7:3478","ticket":"tk"})");
  r.key = deskRelayKey::random();
  const deskRelayKey key = *r.key;
  r.pc = *deskRelayPacketConn::dial(sock->LocalAddr().ip, kDeskRelayRoleViewer, "tk",
                                    *deskRelaySeal::create(key, deskSealSide::viewer),
                                    std::make_shared<qvtime::StdClock>());
  deskCtlHello hello;
  addDeskRelayHello(r, hello);
  const std::string json = *wire::Marshal(hello);
  EXPECT_TRUE(Has(json, R"("wantVideoRelay":true,"relayAddr":"198.51.100.7:3478","relayTicket":"tk",)"
                        R"("relayKey":")" + key.base64() + R"(","relayCapBps":3000000)"))
      << json;

  bridgetest::BridgeFixture fix;
  fix.UpAndRunning();
  deskCtlWelcome w;
  w.videoRelay = true;
  EXPECT_FALSE(takeDeskRelay(*fix.b, w, *r.pc)) << "granted but not sealed";
  for (int i = 0; i < 500 && !Has(fix.BackendLog(), "host granted an unsealed"); i++) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(Has(fix.BackendLog(), "host granted an unsealed video relay; using tcp video"));
  (void)r.pc->Close();
  server.Close();
}

}  // namespace relay_session_test
}  // namespace
}  // namespace halvern::bridge
