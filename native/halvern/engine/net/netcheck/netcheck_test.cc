// Whole runs on a fake clock: a fake sender hands each STUN request to fake
// relays, which answer through ReceiveSTUNPacket after their latency.
#include "net/netcheck/netcheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/netcheck/counters.h"
#include "net/netcheck/map_test_util.h"
#include "qvtime/fake_clock.h"
#include "runtime/task.h"

namespace halvern::netcheck {
namespace {

constexpr Duration ms = kMillisecond;

class IdleOSMonitor final : public netmon::OSMonitor {
 public:
  Error Close() override { return Error(); }
  Result<netmon::OSMessage> Receive() override { return Error::New("idle"); }
};

// A monitor whose state claims just the given address families, whatever the machine has.
std::shared_ptr<netmon::Monitor> MonitorOf(bool v4, bool v6) {
  netmon::MonitorOptions opts;
  opts.open_os_monitor = [](logger::Logf) -> Result<std::unique_ptr<netmon::OSMonitor>> {
    return std::unique_ptr<netmon::OSMonitor>(std::make_unique<IdleOSMonitor>());
  };
  opts.get_state = [v4, v6]() -> Result<netmon::StatePtr> {
    auto s = std::make_shared<netmon::State>();
    s->HaveV4 = v4;
    s->HaveV6 = v6;
    return netmon::StatePtr(s);
  };
  return *netmon::Monitor::New(eventbus::Bus::New(), logger::Discard, opts);
}

// A binding success response naming `mapped` in XOR-MAPPED-ADDRESS (IPv4).
std::vector<uint8_t> Response(const stun::TxID& tx, const netip::AddrPort& mapped) {
  // The length 0x000c counts the 12 bytes that follow the transaction ID: 8 appended with the port
  // and 4 for the address.
  std::vector<uint8_t> b = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
  b.insert(b.end(), tx.begin(), tx.end());
  const auto ip = mapped.addr().As4();
  // XORed with the cookie's first two bytes: 41641 is 0xa2a9 and goes out as 0x83bb. The address
  // is XORed with all four, so a leading 198 goes out as 0xe7.
  const uint16_t port = mapped.port() ^ 0x2112;
  b.insert(b.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port)});
  const uint8_t cookie[4] = {0x21, 0x12, 0xa4, 0x42};
  for (int i = 0; i < 4; ++i) b.push_back(ip[i] ^ cookie[i]);
  return b;
}

// Relays that answer IPv4 STUN after a fixed latency, each naming the
// public address it is configured with. Unknown destinations stay silent.
class FakeRelays {
 public:
  struct Relay {
    Duration latency;
    netip::AddrPort mapped;
  };
  FakeRelays(std::shared_ptr<qvtime::FakeClock> clock, Client& c) : clock_(std::move(clock)), c_(c) {}

  // The shared default for `mapped` makes the relays agree on the public address; give them
  // different ones to make the mapping vary.
  void Answer(const std::string& ip, Duration latency, const std::string& mapped = "198.51.100.7:41641") {
    MutexLock lk(mu_);
    relays_[netip::MustParseAddr(ip)] = Relay{latency, netip::MustParseAddrPort(mapped)};
  }
  void Silence() {
    MutexLock lk(mu_);
    relays_.clear();
  }
  int sent() {
    MutexLock lk(mu_);
    return sent_;
  }

  // Requests to unknown destinations are counted and reported as sent, as with real UDP: the loss
  // shows only in the missing reply. The relay is copied out so that the timer is set without
  // holding mu_.
  Result<size_t> Send(std::span<const uint8_t> b, const netip::AddrPort& to) {
    auto tx = stun::ParseBindingRequest(b);
    EXPECT_TRUE(tx.ok());
    std::optional<Relay> r;
    {
      MutexLock lk(mu_);
      ++sent_;
      if (auto it = relays_.find(to.addr()); it != relays_.end()) r = it->second;
    }
    if (r) {
      // The reply falls due on the fake clock, so the latency measured is the one configured, and
      // nothing answers until the test advances the clock. The response is built now because b is
      // the caller's buffer and may be gone when the timer fires.
      clock_->AfterFunc(r->latency, [this, resp = Response(*tx, r->mapped), to] { c_.ReceiveSTUNPacket(resp, to); });
    }
    return b.size();
  }

 private:
  const std::shared_ptr<qvtime::FakeClock> clock_;
  Client& c_;
  Mutex mu_;
  std::map<netip::Addr, Relay> relays_ HV_GUARDED_BY(mu_);
  int sent_ HV_GUARDED_BY(mu_) = 0;
};

// The port mapper answering every probe alike.
class FakePortMapper final : public portmappertype::Client {
 public:
  explicit FakePortMapper(portmappertype::ProbeResult res, Error err = Error()) : res_(res), err_(std::move(err)) {}
  Error Close() override { return Error(); }
  std::pair<netip::AddrPort, bool> GetCachedMappingOrStartCreatingOne() override { return {}; }
  bool HaveMapping() override { return false; }
  void NoteNetworkDown() override {}
  // Returns the result along with the error, so a test can check that a failed probe's result is
  // ignored.
  std::pair<portmappertype::ProbeResult, Error> Probe(const Context&) override { return {res_, err_}; }
  void SetGatewayLookupFunc(std::function<std::tuple<netip::Addr, netip::Addr, bool>()>) override {}
  void SetLocalPort(uint16_t) override {}

 private:
  const portmappertype::ProbeResult res_;
  const Error err_;
};

// Holds one client for all the runs of a test, so its history and the time of the last full run
// carry over. A run goes Start, then clock_->Advance as far as the test wants, then Finish.
// GetReport is on its own task, and its timers fire only when the test advances the clock. Finish
// must follow each Start, because it joins the task and takes the one result.
class NetcheckTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(true, false); }

  void Init(bool v4, bool v6) {
    mon_ = MonitorOf(v4, v6);
    c_.NetMon = mon_;
    c_.Clock = clock_;
    c_.Logf = logger::FromLines([this](std::string_view l) {
      MutexLock lk(mu_);
      lines_.emplace_back(l);
    });
    c_.SendPacket = [this](std::span<const uint8_t> b, const netip::AddrPort& to) { return relays_.Send(b, to); };
  }

  // Starts GetReport on a task and returns once the run waits for replies:
  // every probe timer, the run's deadline and the STUN phase limit armed.
  void Start(const GetReportOpts& opts = {}) {
    // Timers left by earlier runs are allowed for. Advancing before the run has armed its own
    // would start them late and shift the times the tests check. Not for OnlyTCP443: PlanNow would
    // count probes that such a run does not plan, and the wait would not end.
    const size_t before = clock_->PendingTimers();
    const ProbePlan plan = PlanNow();
    size_t probes = 0;
    for (const auto& [_, set] : plan) probes += set.size();
    opts_ = opts;
    run_ = Go("getreport", [this] { result_.Send(c_.GetReport(Background(), map_, &opts_)); });
    while (clock_->PendingTimers() < before + probes + 2) std::this_thread::yield();
  }
  // The plan the next run will make.
  ProbePlan PlanNow() {
    // Mirrors GetReport, which gives the planner the last report only in an incremental run.
    auto last = next_incremental_ ? last_ : nullptr;
    return MakeProbePlan(*map_, *mon_->InterfaceState(), last.get(), last ? last->PreferredZUZU : RegionID());
  }
  // Does not block. A result taken here is kept in finished_, as the channel gives it out once and
  // Finish needs it.
  bool Done() {
    Result<ReportPtr> r;
    return result_.TryRecv(&r) && (finished_ = r, true);
  }
  ReportPtr Finish() {
    // A null report in finished_ means that Done has not taken the result; it is reset below for
    // the next run.
    if (!finished_.ok() || !*finished_) finished_ = result_.Recv();
    run_.Join();
    EXPECT_TRUE(finished_.ok()) << finished_.error().Message();
    last_ = finished_.ok() ? *finished_ : nullptr;
    finished_ = ReportPtr();
    return last_;
  }
  std::vector<std::string> Lines(std::string_view containing) {
    MutexLock lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(containing) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // clock_ and c_ must stay ahead of relays_, which is built from them: members are initialized in
  // the order declared.
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  std::shared_ptr<netmon::Monitor> mon_;
  Client c_;
  FakeRelays relays_{clock_, c_};
  std::shared_ptr<const corvcfg::ZUZUMap> map_ =
      TestMap({TestRegion(1), TestRegion(2), TestRegion(3), TestRegion(4)});
  GetReportOpts opts_;
  Task run_;
  // Room for one result, so the run's task can end before the test receives it.
  Chan<Result<ReportPtr>> result_{1};
  Result<ReportPtr> finished_ = ReportPtr();
  ReportPtr last_;
  bool next_incremental_ = false;
  Mutex mu_;
  std::vector<std::string> lines_ HV_GUARDED_BY(mu_);
};

TEST_F(NetcheckTest, EnoughRegionsEndTheSTUNPhase) {
  // IPv6 sets never end here (no relay answers IPv6), so only the
  // enough-regions timer cuts the phase short.
  Init(true, true);
  // Replies come at 10, 25 and 30 ms and region 4 stays silent, so region 2 is the third and last
  // to be heard. From 30 ms on, a full run waits 60 ms more and an incremental one 30 ms.
  relays_.Answer("192.0.2.10", 10 * ms);
  relays_.Answer("192.0.2.20", 30 * ms);
  relays_.Answer("192.0.2.30", 25 * ms);

  struct Case {
    bool incremental;
    Duration stops_at;  // after the third reply, at 30 ms
  };
  // The full run has to come first: it leaves the report the incremental one builds on. The clock
  // moves about a second between them, well under the 5 minutes that make a full run due.
  for (const Case& tc : {Case{false, 90 * ms}, Case{true, 60 * ms}}) {
    next_incremental_ = tc.incremental;
    const int64_t full_before = MetricReportFull().Value();
    Start();
    clock_->Advance(tc.stops_at - ms);
    EXPECT_FALSE(Done()) << "incremental=" << tc.incremental;
    clock_->Advance(ms);
    ReportPtr r = Finish();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(MetricReportFull().Value() - full_before, tc.incremental ? 0 : 1);
    EXPECT_TRUE(r->UDP);
    EXPECT_EQ(r->RegionV4Latency, (RegionLatency{{1, 10 * ms}, {2, 30 * ms}, {3, 25 * ms}}));
    EXPECT_EQ(r->GlobalV4, netip::MustParseAddrPort("198.51.100.7:41641"));
    EXPECT_EQ(r->MappingVariesByDestIP.String(), "false");
    EXPECT_EQ(r->PreferredZUZU.value(), 1);
    // The sender takes IPv6 datagrams, but no relay answers them.
    EXPECT_TRUE(r->IPv6CanSend);
    EXPECT_FALSE(r->IPv6);
    // Lets replies still scheduled from this run fire while no run is in progress, so they do not
    // fall into the next.
    clock_->Advance(kSecond);
  }
}

TEST_F(NetcheckTest, SecondCallWhileRunningFails) {
  relays_.Answer("192.0.2.10", 10 * ms);
  Start();
  const int64_t errors = MetricReportError().Value();
  // Start has returned, so the first run holds the client. The refused call must leave it alone,
  // which the good report at the end shows.
  auto second = c_.GetReport(Background(), map_, nullptr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "invalid concurrent call to GetReport");
  EXPECT_EQ(MetricReportError().Value(), errors + 1);

  // Our own request echoed back is dropped quietly; other non-responses
  // are logged once.
  const stun::TxID tx = stun::NewTxID();
  c_.ReceiveSTUNPacket(stun::Request(tx), netip::MustParseAddrPort("192.0.2.99:3478"));
  auto not_response = stun::Request(tx);
  // Changing the type's second byte makes the packet neither a binding request nor a response, so
  // it gets past the echo check and is logged.
  not_response[1] = 0x11;
  c_.ReceiveSTUNPacket(not_response, netip::MustParseAddrPort("192.0.2.99:3478"));
  EXPECT_EQ(Lines("received unexpected STUN message").size(), 1u);

  // One region of four answers, so the phase lasts until its 3 s limit.
  clock_->Advance(3 * kSecond);
  ReportPtr r = Finish();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->RegionLatency, (RegionLatency{{1, 10 * ms}}));
}

TEST_F(NetcheckTest, MappingThatVariesByDestinationAndPortMapping) {
  map_ = TestMap({TestRegion(1), TestRegion(2)});
  relays_.Answer("192.0.2.10", 10 * ms, "198.51.100.7:41641");
  // The two relays name ports 41641 and 41642 on the same address, which is how a per-destination
  // mapping shows. GlobalV4 is expected to hold the earlier reply's address, from 10 ms.
  relays_.Answer("192.0.2.20", 20 * ms, "198.51.100.7:41642");
  c_.PortMapper = std::make_shared<FakePortMapper>(portmappertype::ProbeResult{.PMP = true});
  Start();
  clock_->Advance(20 * ms);  // every set has its reply
  ReportPtr r = Finish();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->MappingVariesByDestIP.String(), "true");
  EXPECT_EQ(r->GlobalV4, netip::MustParseAddrPort("198.51.100.7:41641"));
  EXPECT_EQ(r->PMP.String(), "true");
  EXPECT_EQ(r->UPnP.String(), "false");
  const auto lines = Lines("[v1] report: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" portmap=M "), std::string::npos) << lines[0];
}

// A failed probe leaves every protocol false; an address outside a home
// router's ranges is not worth a line.
TEST_F(NetcheckTest, PortMapProbeErrors) {
  map_ = TestMap({TestRegion(1)});
  relays_.Answer("192.0.2.10", 10 * ms, "198.51.100.7:41641");
  for (const Error& err : {portmappertype::ErrGatewayRange(), Error::New("no gateway answered")}) {
    // The result says PMP works, yet the error must win.
    c_.PortMapper = std::make_shared<FakePortMapper>(portmappertype::ProbeResult{.PMP = true}, err);
    Start();
    clock_->Advance(10 * ms);
    ReportPtr r = Finish();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->PMP.String(), "false") << err.Message();
  }
  const auto lines = Lines("probePortMapServices: ");
  // Two failed runs, one line: the gateway-range error is not logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "probePortMapServices: no gateway answered");
}

TEST_F(NetcheckTest, OptionsChooseTheMethods) {
  auto avoided = TestRegion(3);
  avoided.Avoid = true;
  auto stun_only = TestRegion(4);
  (*stun_only.Nodes)[0]->STUNOnly = true;
  // Regions 3 and 4 must be left out of the HTTPS checks, one being marked to avoid and the other
  // STUN only.
  map_ = TestMap({TestRegion(1), TestRegion(2), avoided, stun_only});
  Mutex mu;
  std::vector<int64_t> https;
  c_.MeasureHTTPS = [&](const Context&, const corvcfg::ZUZURegion& reg) -> Result<HTTPSLatency> {
    MutexLock lk(mu);
    https.push_back(reg.RegionID.value());
    if (reg.RegionID.value() == 2) return Error::New("unexpected status code: 404 (Not Found)");
    return HTTPSLatency{40 * ms, netip::MustParseAddr("192.0.2.10")};
  };

  // Only HTTPS: no STUN, no ICMP, and the run needs no clock at all.
  GetReportOpts tcp443;
  tcp443.OnlyTCP443 = true;
  auto r = c_.GetReport(Background(), map_, &tcp443);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(relays_.sent(), 0);
  std::sort(https.begin(), https.end());
  EXPECT_EQ(https, (std::vector<int64_t>{1, 2}));
  // Region 2's failure costs only its own latency; the run succeeds, and IPv4 comes from the
  // address reported for region 1.
  EXPECT_EQ((*r)->RegionLatency, (RegionLatency{{1, 40 * ms}}));
  EXPECT_TRUE((*r)->IPv4);
  EXPECT_FALSE((*r)->UDP);
  EXPECT_TRUE(Lines("trying ICMP").empty());
  EXPECT_EQ(Lines("measuring HTTPS latency of r2 (2): unexpected status code: 404").size(), 1u);

  // Only STUN, with UDP blocked: the phase runs to its limit, then nothing.
  https.clear();
  // The run above did not go through Finish, so last_ is set by hand. The next one is incremental:
  // the clock has not moved, and the last report, though without UDP, found no captive portal.
  last_ = *r;
  next_incremental_ = true;
  GetReportOpts stun_only_opts;
  stun_only_opts.OnlySTUN = true;
  Start(stun_only_opts);
  clock_->Advance(3 * kSecond);
  ReportPtr blocked = Finish();
  ASSERT_NE(blocked, nullptr);
  EXPECT_GT(relays_.sent(), 0);
  EXPECT_TRUE(https.empty());
  EXPECT_TRUE(blocked->RegionLatency.empty());
  EXPECT_TRUE(blocked->IPv4CanSend);

  GetReportOpts both;
  both.OnlySTUN = both.OnlyTCP443 = true;
  const int64_t reports = MetricReport().Value();
  auto bad = c_.GetReport(Background(), map_, &both);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "netcheck: only one of OnlySTUN or OnlyTCP443 may be set in opts");
  EXPECT_EQ(MetricReport().Value(), reports);
}

TEST_F(NetcheckTest, NodesWithoutAddressSendNothing) {
  auto stun_off = TestRegion(1);
  (*stun_off.Nodes)[0]->STUNPort = -1;
  map_ = TestMap({stun_off});
  c_.SendPacket = nullptr;
  GetReportOpts opts;
  opts.OnlySTUN = true;
  Start(opts);
  clock_->Advance(3 * kSecond);
  ReportPtr r = Finish();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(relays_.sent(), 0);
  EXPECT_EQ(Lines("netcheck.runProbe: named node \"1a\" has no v4 address").size(), 3u);

  // Without a sender, nothing can be sent in either family.
  map_ = TestMap({TestRegion(1)});
  Start(opts);
  clock_->Advance(3 * kSecond);
  r = Finish();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(relays_.sent(), 0);
  EXPECT_FALSE(r->IPv4CanSend);
  EXPECT_FALSE(r->IPv6CanSend);
}

TEST_F(NetcheckTest, PacketsWithoutARunAreCountedAndDropped) {
  const int64_t v4 = MetricSTUNRecv4().Value();
  const int64_t v6 = MetricSTUNRecv6().Value();
  const auto resp = Response(stun::NewTxID(), netip::MustParseAddrPort("198.51.100.7:1"));
  // No run is in progress, so both packets stop after being counted by the family of their source.
  c_.ReceiveSTUNPacket(resp, netip::MustParseAddrPort("192.0.2.10:3478"));
  c_.ReceiveSTUNPacket(resp, netip::MustParseAddrPort("[2001:db8::1]:3478"));
  EXPECT_EQ(MetricSTUNRecv4().Value(), v4 + 1);
  EXPECT_EQ(MetricSTUNRecv6().Value(), v6 + 1);
  EXPECT_TRUE(c_.RecentRegionLatency().empty());
}

// A captive-portal detector the test finishes by hand. The hook is
// process-wide and set once; runs of other tests find no detector here and
// detect nothing.
struct PortalDetector {
  std::atomic<int> started{0}, stopped{0};
  std::atomic<int64_t> preferred{-1};
  std::function<void(bool)> set_found;  // written before started
  // The test raises the signal by closing it; the run waits for that before it finishes.
  DoneChan done{0};
};
// The hook reads this when a run starts detection, so a test picks its detector by storing a
// pointer here.
std::atomic<PortalDetector*> active_portal_detector{nullptr};

void InstallPortalDetector() {
  // The static's initializer runs once however many tests call this, so the hook is set a single
  // time.
  static const bool installed = [] {
    HookStartCaptivePortalDetection.Set([](const Context&, Client&, const MapPtr&, RegionID preferred,
                                           std::function<void(bool)> set_found) {
      PortalDetector* d = active_portal_detector.load();
      if (d == nullptr) return std::pair<DoneChan, std::function<void()>>(ClosedChan(), [] {});
      d->preferred = preferred.value();
      d->set_found = std::move(set_found);
      d->started++;
      return std::pair<DoneChan, std::function<void()>>(d->done, [d] { d->stopped++; });
    });
    return true;
  }();
  (void)installed;
}

TEST_F(NetcheckTest, CaptivePortalDetectionInFullRunsOnly) {
  InstallPortalDetector();
  map_ = TestMap({TestRegion(1)});
  relays_.Answer("192.0.2.10", 10 * ms);

  // A full run starts the detector, stops it once STUN got through and
  // waits for it to be over, so a late finding is still in the report.
  PortalDetector full;
  active_portal_detector = &full;
  Start();
  clock_->Advance(10 * ms);
  while (full.stopped.load() == 0) std::this_thread::yield();
  // The finding goes in before the signal is closed; the other way round, the run could take its
  // snapshot without it.
  full.set_found(true);
  full.done.Close();
  ReportPtr r = Finish();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(full.started.load(), 1);
  EXPECT_EQ(full.stopped.load(), 1);
  // 0 because no earlier report names a home.
  EXPECT_EQ(full.preferred.load(), 0);
  EXPECT_EQ(r->CaptivePortal.String(), "true");
  EXPECT_NE(Lines("[v1] report: ")[0].find(" captiveportal=true"), std::string::npos);

  // An incremental run, and a full one that asks for STUN alone, detect nothing.
  struct Case {
    bool incremental;
    bool only_stun;
  };
  for (const Case& tc : {Case{true, false}, Case{false, true}}) {
    // 6 minutes are past the 5 after which a full run is due. The incremental case relies on the
    // first report having UDP: a portal found without UDP would make the next run full.
    if (!tc.incremental) clock_->Advance(6 * kMinute);
    next_incremental_ = tc.incremental;
    PortalDetector none;
    active_portal_detector = &none;
    GetReportOpts opts;
    opts.OnlySTUN = tc.only_stun;
    Start(opts);
    clock_->Advance(10 * ms);
    r = Finish();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(none.started.load(), 0) << "incremental=" << tc.incremental;
    // Unset, not "false": no detector ran.
    EXPECT_EQ(r->CaptivePortal.String(), "");
  }
  // The detectors are locals of this test, while the hook stays installed for the whole process.
  active_portal_detector = nullptr;
}

}  // namespace
}  // namespace halvern::netcheck
