/*
 * Drives the dialer over in-memory pipes with a fake clock, so that the order and the exact times
 * of its attempts can be checked. A test gives FakeNet a behaviour for the addresses it cares
 * about, builds a dialer with NewDialer and compares the error text, the dial log and the captured
 * log lines. Where a dial has to be held, Dial runs on a task of its own and the test first waits
 * in NextDial, then moves the clock or releases the dial. FakeNet and the fixture share one clock
 * and one server key.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "control/controlhttp/controlhttp.h"
#include "control/controlhttp/controlhttp_test_util.h"
#include "envknob/envknob.h"
#include "net/httpclient/url.h"
#include "net/netio/pipe.h"
#include "qvtime/fake_clock.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "util/eventbus/eventbus.h"

namespace halvern::controlhttp {
namespace {

using ::testing::HasSubstr;

// Reports addresses as a TCP connection from loopback to loopback would.
class LoopbackConn final : public netio::Conn {
 public:
  explicit LoopbackConn(std::shared_ptr<netio::Conn> c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  Result<size_t> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  using netio::Conn::Write;
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  // Only the addresses differ from the wrapped pipe: a loopback peer for a host that is not
  // loopback is what the dialer takes for interception.
  netio::Addr LocalAddr() const override { return {"tcp", netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 50000)}; }
  netio::Addr RemoteAddr() const override { return {"tcp", netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 80)}; }

 private:
  std::shared_ptr<netio::Conn> c_;
};

// The network the dialer sees: each "ip:port" serves the control protocol,
// fails at once, answers a fixed HTTP text, or holds the dial until the test
// releases it. Every dial is announced on `dials` with the fake time it came.
// A dial race may call the dial function after the dial returned, so the
// function holds the network.
class FakeNet : public std::enable_shared_from_this<FakeNet> {
 public:
  // kServe runs the server side of the upgrade. kHangUp lets the dial succeed but with the far end
  // already closed, unlike kFail, where the dial itself returns an error. A kGate dial ends with
  // the error given to Release or with that of its context.
  enum class Kind { kServe, kFail, kRaw, kHangUp, kGate };
  struct Behaviour {
    // An address that was never Set is refused: the lookup in Func inserts this default. Several
    // tests rely on that for port 443.
    Kind kind = Kind::kFail;
    std::string raw;  // kRaw: the answer
    bool loopback = false;
  };

  FakeNet(std::shared_ptr<qvtime::FakeClock> clock, key::MachinePrivate server_key)
      : clock_(std::move(clock)), server_key_(std::move(server_key)) {}
  ~FakeNet() {
    // open_ is emptied under the lock but closed outside it, since a server task may need mu_ in
    // Track before it can end; Wait with the lock held could then block for good.
    std::vector<std::shared_ptr<netio::Conn>> conns;
    {
      MutexLock l(mu_);
      conns.swap(open_);
    }
    for (auto& c : conns) c->Close();
    servers_.Wait();
  }

  void Set(const std::string& addr, Behaviour b) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    behaviour_[addr] = std::move(b);
  }
  // Ends the held dial of addr with err.
  void Release(const std::string& addr, Error err) { Gate(addr).Send(std::move(err)); }
  // The next dial's address, waiting for it.
  std::string NextDial() { return dials_.Recv(); }
  std::vector<std::pair<std::string, Time>> Dials() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return log_;
  }
  size_t Dialled(const std::string& addr) {
    size_t n = 0;
    for (auto& [a, t] : Dials()) n += a == addr;
    return n;
  }

  netx::DialFunc Func() {
    return [this](const Context& ctx, const std::string&,
                  const std::string& addr) -> Result<std::shared_ptr<netio::Conn>> {
      Behaviour b;
      {
        MutexLock l(mu_);
        // Logged before the address is sent on dials_, so a test that gets it from NextDial finds
        // the entry in Dials() already there. The behaviour is copied, because a gate can hold the
        // dial long after mu_ is released.
        log_.emplace_back(addr, clock_->Now());
        b = behaviour_[addr];
      }
      dials_.Send(addr);
      switch (b.kind) {
        case Kind::kFail:
          return Errorf("dial %s: connection refused", addr);
        case Kind::kGate: {
          Error err;
          // Index 1 is the context's channel: a dialer that gives up an attempt ends the held dial
          // without a Release.
          if (Select(Recv(Gate(addr), &err), Recv(ctx.Done())) == 1) return ctx.Err();
          return err;
        }
        default:
          break;
      }
      auto [client, server] = netio::Pipe(1 << 16);
      // Closed before the client gets its end, so the dialer's first read finds no server.
      if (b.kind == Kind::kHangUp) server->Close();
      Track(server);
      servers_.Go("fake-control", [this, server = server, b] {
        if (b.kind == Kind::kServe) {
          // open_ keeps the upgraded connection after this task returns; nothing else here would
          // hold it.
          if (Result<std::shared_ptr<controlbase::Conn>> c = ServeControlConn(server, server_key_); c.ok()) Track(*c);
          return;
        }
        if (b.kind == Kind::kHangUp || !ReadRequestHead(*server).ok()) return;
        (void)server->Write(b.raw);
        uint8_t sink[256];
        while (server->Read(sink).ok()) {
        }
      });
      if (b.loopback) return std::shared_ptr<netio::Conn>(std::make_shared<LoopbackConn>(client));
      return client;
    };
  }

 private:
  Chan<Error> Gate(const std::string& addr) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    // Whichever comes first, the dial or Release, creates the gate and the other finds the same
    // one. Its capacity is 0, so Release waits until a held dial takes the error. The channel is
    // returned so that this wait happens without mu_.
    auto [it, added] = gates_.try_emplace(addr, Chan<Error>(0));
    return it->second;
  }
  void Track(std::shared_ptr<netio::Conn> c) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    open_.push_back(std::move(c));
  }

  const std::shared_ptr<qvtime::FakeClock> clock_;
  const key::MachinePrivate server_key_;
  // Room for 64 addresses, so dials don't wait for a test that never calls NextDial.
  Chan<std::string> dials_{64};
  Mutex mu_;
  std::map<std::string, Behaviour> behaviour_ HV_GUARDED_BY(mu_);
  std::map<std::string, Chan<Error>> gates_ HV_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, Time>> log_ HV_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<netio::Conn>> open_ HV_GUARDED_BY(mu_);
  TaskGroup servers_;
};

constexpr char kHost[] = "control.test";
constexpr char kHostIP[] = "203.0.113.7";
const std::string kPlain = std::string(kHostIP) + ":80";
const std::string kTLS = std::string(kHostIP) + ":443";

class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto resolver = std::make_shared<dnscache::Resolver>();
    resolver->SingleHost = kHost;
    resolver->SingleHostStaticResult = {netip::MustParseAddr(kHostIP)};
    resolver_ = resolver;
  }

  // A dialer on the fake network and clock, logging into lines_.
  std::unique_ptr<Dialer> NewDialer() {
    // HealthTracker stays unset; tests about recent dials or the Screen Time warning add one.
    auto d = std::make_unique<Dialer>();
    d->Hostname = kHost;
    d->MachineKey = machine_key_;
    d->ControlKey = server_key_.Public();
    d->ProtocolVersion = 148;
    d->Dialer = net_->Func();
    d->DNSCache = resolver_;
    d->Clock = clock_;
    d->proxyFunc = [](const httpclient::Request&) -> Result<std::optional<httpclient::URL>> { return std::nullopt; };
    d->Logf = logger::FromLines([this](std::string_view line) {
      MutexLock l(mu_);
      lines_.emplace_back(line);
    });
    return d;
  }
  std::vector<std::string> Lines() {
    MutexLock l(mu_);
    return lines_;
  }
  size_t LinesWith(const std::string& s) {
    size_t n = 0;
    for (const std::string& l : Lines()) n += l.find(s) != std::string::npos;
    return n;
  }
  // Runs d.Dial on a task of its own.
  Task DialAsync(Dialer& d, Result<std::shared_ptr<ClientConn>>& out, const Context& ctx = Background()) {
    // d and out are captured by reference: both must outlive the task, and out may be read only
    // after Join. ctx is copied.
    return Go("test-dial", [&d, &out, ctx] { out = d.Dial(ctx); });
  }

  // Deadlines of a candidate's context reach real connections: the fake
  // time starts at the real one.
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New(Time::Now());
  key::MachinePrivate machine_key_ = key::NewMachine();
  key::MachinePrivate server_key_ = key::NewMachine();
  std::shared_ptr<dnscache::Resolver> resolver_;
  // Built from clock_ and server_key_, so it has to be declared after them.
  std::shared_ptr<FakeNet> net_ = std::make_shared<FakeNet>(clock_, server_key_);
  Mutex mu_;
  std::vector<std::string> lines_ HV_GUARDED_BY(mu_);
};

TEST_F(DialerTest, PlainWinsWithinFallbackDelay) {
  net_->Set(kPlain, {FakeNet::Kind::kServe});
  auto d = NewDialer();
  // Dial can run inline, because the plain attempt succeeds without the clock moving; while the
  // clock stands still the TLS timer can't fire.
  Result<std::shared_ptr<ClientConn>> c = d->Dial(Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Peer(), server_key_.Public());
  EXPECT_EQ(net_->Dialled(kTLS), 0u);
  EXPECT_EQ(clock_->PendingTimers(), 0u) << "the TLS timer is stopped";
  (*c)->Close();
}

TEST_F(DialerTest, TLSStartsAfterFallbackDelay) {
  // The held dial neither succeeds nor fails, which leaves the timer as the only thing that can
  // start TLS.
  net_->Set(kPlain, {FakeNet::Kind::kGate});
  auto d = NewDialer();
  Result<std::shared_ptr<ClientConn>> c = Error::New("not run");
  Task t = DialAsync(*d, c);
  EXPECT_EQ(net_->NextDial(), kPlain);
  const Time start = clock_->Now();
  // The two steps pin the delay from both sides: nothing at 499 ms, the TLS dial at 499 + 1 = 500
  // ms.
  clock_->Advance(499 * kMillisecond);
  EXPECT_EQ(net_->Dialled(kTLS), 0u);
  clock_->Advance(1 * kMillisecond);
  EXPECT_EQ(net_->NextDial(), kTLS);
  EXPECT_EQ(net_->Dials()[1].second.Sub(start), 500 * kMillisecond);
  // TLS was refused at once, as kTLS has no behaviour; the plain attempt is the last one open, and
  // Dial returns only when it ends too.
  net_->Release(kPlain, Error::New("connection reset"));
  t.Join();
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Message(), ::testing::StartsWith("all connection attempts failed (HTTP: "));
}

TEST_F(DialerTest, PlainFailureStartsTLSAtOnce) {
  net_->Set(kPlain, {FakeNet::Kind::kGate});
  auto d = NewDialer();
  Result<std::shared_ptr<ClientConn>> c = Error::New("not run");
  Task t = DialAsync(*d, c);
  EXPECT_EQ(net_->NextDial(), kPlain);
  const Time start = clock_->Now();
  // 100 ms is well short of the 500 ms delay, so a TLS dial logged at 100 ms was started by the
  // failure and not by the timer.
  clock_->Advance(100 * kMillisecond);
  net_->Release(kPlain, Error::New("connection reset"));
  EXPECT_EQ(net_->NextDial(), kTLS);
  t.Join();
  ASSERT_FALSE(c.ok());
  auto dials = net_->Dials();
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_EQ(dials[1].second.Sub(start), 100 * kMillisecond);
  EXPECT_THAT(c.error().Message(), ::testing::StartsWith("all connection attempts failed (HTTP: "));
  EXPECT_THAT(c.error().Message(), HasSubstr("connection reset"));
  EXPECT_THAT(c.error().Message(), HasSubstr(", HTTPS: "));
}

TEST_F(DialerTest, RecentDialForcesTLS) {
  auto bus = eventbus::Bus::New();
  // Both dialers share this tracker, which is how the second learns of the first one's dial.
  health::Tracker tracker = health::NewTracker(bus, clock_);
  net_->Set(kPlain, {FakeNet::Kind::kServe});
  auto first = NewDialer();
  first->HealthTracker = tracker;
  auto c = first->Dial(Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (*c)->Close();

  // 119 s after the first dial still counts as recent; UpgradeAnswers moves 121 s to get past the
  // limit.
  clock_->Advance(119 * kSecond);
  auto second = NewDialer();
  second->HealthTracker = tracker;
  auto forced = second->Dial(Background());
  ASSERT_FALSE(forced.ok());
  EXPECT_THAT(forced.error().Message(),
              ::testing::StartsWith("all connection attempts failed (HTTP: TLS forced: no port 80 dialed, HTTPS: "));
  EXPECT_THAT(forced.error().Message(), HasSubstr("connection refused"));
  EXPECT_EQ(net_->Dialled(kPlain), 1u);
  EXPECT_EQ(net_->Dialled(kTLS), 1u);
  EXPECT_EQ(LinesWith("controlhttp: forcing port 443 dial due to recent noise dial"), 1u);
  bus->Close();
}

TEST_F(DialerTest, NoTLSAttemptWaitsForTheContext) {
  auto d = NewDialer();
  // Without a TLS attempt the refused plain dial doesn't end Dial, which goes on until its context
  // does.
  d->HTTPSPort = "none";
  auto [ctx, cancel] = WithCancel(Background());
  Result<std::shared_ptr<ClientConn>> c = Error::New("not run");
  Task t = DialAsync(*d, c, ctx);
  EXPECT_EQ(net_->NextDial(), kPlain);
  cancel();
  t.Join();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "connection attempts aborted by context: context canceled");
  EXPECT_EQ(net_->Dials().size(), 1u);
}

TEST_F(DialerTest, PlanFirstCandidateWins) {
  // Only the first candidate is served. The second would start after 0.3 s of fake time, and the
  // clock never moves here, so it is not dialled.
  net_->Set("198.51.100.1:80", {FakeNet::Kind::kServe});
  auto d = NewDialer();
  corvcfg::ControlDialPlan plan;
  plan.Candidates = std::vector<corvcfg::ControlIPCandidate>{
      {.IP = netip::MustParseAddr("198.51.100.1"), .DialStartDelaySec = 0, .DialTimeoutSec = 10},
      {.IP = netip::MustParseAddr("198.51.100.2"), .DialStartDelaySec = 0.3, .DialTimeoutSec = 10},
  };
  d->DialPlan = std::make_shared<const corvcfg::ControlDialPlan>(plan);
  auto c = d->Dial(Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (*c)->Close();
  for (auto& [addr, t] : net_->Dials()) EXPECT_EQ(addr, "198.51.100.1:80");
  EXPECT_EQ(LinesWith("[v1] controlhttp: succeeded dialing \"control.test\" @ 198.51.100.1 from dial plan"), 1u);
  EXPECT_EQ(clock_->PendingTimers(), 0u);
}

TEST_F(DialerTest, PlanFailuresFallBackToDNS) {
  net_->Set(kPlain, {FakeNet::Kind::kServe});
  auto d = NewDialer();
  corvcfg::ControlDialPlan plan;
  plan.Candidates = std::vector<corvcfg::ControlIPCandidate>{
      {.IP = netip::MustParseAddr("198.51.100.1"), .DialTimeoutSec = 10},
      {.IP = netip::MustParseAddr("198.51.100.2"), .DialTimeoutSec = 10},
  };
  // Neither candidate has a behaviour, so both are refused on port 80 and on 443 before kPlain,
  // reached through the resolver, serves.
  d->DialPlan = std::make_shared<const corvcfg::ControlDialPlan>(plan);
  auto c = d->Dial(Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (*c)->Close();
  EXPECT_EQ(LinesWith("controlhttp: failed dialing using DialPlan, falling back to DNS; errs="), 1u);
  std::string fallback;
  for (const std::string& l : Lines()) {
    if (l.find("falling back to DNS") != std::string::npos) fallback = l;
  }
  EXPECT_THAT(fallback, HasSubstr("198.51.100.1:80"));
  EXPECT_THAT(fallback, HasSubstr("198.51.100.2:443"));
  EXPECT_EQ(net_->Dialled(kPlain), 1u);
}

TEST_F(DialerTest, PlanDisabledByKnob) {
  envknob::Setenv("QV_USE_CONTROL_DIAL_PLAN", "false");
  net_->Set(kPlain, {FakeNet::Kind::kServe});
  auto d = NewDialer();
  corvcfg::ControlDialPlan plan;
  plan.Candidates = std::vector<corvcfg::ControlIPCandidate>{{.IP = netip::MustParseAddr("198.51.100.1")}};
  d->DialPlan = std::make_shared<const corvcfg::ControlDialPlan>(plan);
  auto c = d->Dial(Background());
  // Set back before the first ASSERT, which could leave the test with the knob still changed for
  // later tests.
  envknob::Setenv("QV_USE_CONTROL_DIAL_PLAN", "");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (*c)->Close();
  // Falling back after a refused candidate would also succeed, so this count is what shows that
  // the plan was ignored.
  EXPECT_EQ(net_->Dialled("198.51.100.1:80"), 0u);
}

TEST_F(DialerTest, ACEOnlyCandidateIsUnavailable) {
  envknob::Setenv("QV_DEBUG_NOISE_DIAL", "true");
  net_->Set(kPlain, {FakeNet::Kind::kServe});
  auto d = NewDialer();
  corvcfg::ControlDialPlan plan;
  // No IP, only an ACEHost: this attempt fails with "feature not included in this build", and the
  // 2 s limit is what ends the candidate.
  plan.Candidates = std::vector<corvcfg::ControlIPCandidate>{{.ACEHost = "ace.test", .DialTimeoutSec = 2}};
  d->DialPlan = std::make_shared<const corvcfg::ControlDialPlan>(plan);
  Result<std::shared_ptr<ClientConn>> c = Error::New("not run");
  Task t = DialAsync(*d, c);
  // Without a TLS URL the failed attempt leaves the candidate to its limit.
  while (LinesWith("feature not included in this build") == 0) std::this_thread::yield();
  // Moved only after the failure is logged, so the attempt has been made before the candidate's 2
  // s run out and DNS takes over.
  clock_->Advance(2 * kSecond);
  t.Join();
  envknob::Setenv("QV_DEBUG_NOISE_DIAL", "");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (*c)->Close();
  EXPECT_EQ(
      LinesWith("noise dial (http://control.test:80/qv2021, ace.test) = (nil, feature not included in this build)"),
      1u);
  EXPECT_EQ(LinesWith("[v2] controlhttp: waited 0.00 seconds, dialing \"control.test\" via ACE ace.test (dns)"), 1u);
  EXPECT_EQ(LinesWith("falling back to DNS"), 1u);
}

// What the dialer makes of answers other than the upgrade, and when such a
// failure counts as an interception by a local filter.
TEST_F(DialerTest, UpgradeAnswers) {
  // want_http_error must be the whole HTTP part: the check continues with ", HTTPS: " directly
  // after it.
  struct Case {
    std::string name;
    std::string hostname;
    std::string answer;
    bool loopback;
    std::string want_http_error;
    bool want_screen_time;
    std::string proxy = "";  // "ip:port" of a proxy for both attempts
  };
  const std::vector<Case> cases = {
      {"200", kHost, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "unexpected HTTP response: 200 OK", false},
      {"other protocol", kHost, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n",
       false, "server switched to unexpected protocol \"websocket\"", false},
      {"intercepted", kHost, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true,
       "macOS Screen Time is blocking network access: unexpected HTTP response: 403 Forbidden", true},
      {"loopback host", "127.0.0.1", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true,
       "unexpected HTTP response: 403 Forbidden", false},
      {"loopback proxy", kHost, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true,
       "unexpected HTTP response: 403 Forbidden", false, "127.0.0.1:3128"},
  };
  auto bus = eventbus::Bus::New();
  // One tracker for all cases: the warning raised by "intercepted" must be gone again after
  // "loopback host", which expects none.
  health::Tracker tracker = health::NewTracker(bus, clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->Advance(121 * kSecond);  // no earlier dial is recent
    const std::string ip = c.hostname == kHost ? std::string(kHostIP) : c.hostname;
    net_->Set((c.proxy.empty() ? ip + ":80" : c.proxy), {FakeNet::Kind::kRaw, c.answer, c.loopback});
    // The TLS attempt meets the same filter, or nothing at all.
    net_->Set(ip + ":443", {c.loopback ? FakeNet::Kind::kHangUp : FakeNet::Kind::kFail, "", c.loopback});
    auto d = NewDialer();
    d->Hostname = c.hostname;
    // Nothing is looked up for an address, nor behind a proxy.
    if (c.hostname != kHost || !c.proxy.empty()) d->DNSCache = nullptr;
    d->HealthTracker = tracker;
    // A loopback peer is expected when the proxy itself is on loopback, so that case isn't
    // interception.
    if (!c.proxy.empty()) {
      d->proxyFunc = [proxy = c.proxy](const httpclient::Request&) -> Result<std::optional<httpclient::URL>> {
        HV_ASSIGN_OR_RETURN(httpclient::URL u, httpclient::ParseURL("http://" + proxy));
        return std::optional<httpclient::URL>(u);
      };
    }
    auto got = d->Dial(Background());
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(),
                ::testing::StartsWith("all connection attempts failed (HTTP: " + c.want_http_error + ", HTTPS: "));
    EXPECT_EQ(tracker.IsUnhealthy(ScreenTimeWarnable()), c.want_screen_time);
  }
  bus->Close();
}

TEST_F(DialerTest, HostnameRequired) {
  auto d = NewDialer();
  d->Hostname.clear();
  auto c = d->Dial(Background());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "required Dialer.Hostname empty");
}

}  // namespace
}  // namespace halvern::controlhttp
