/*
 * Drives the tracker with hand-built packets and a fake clock, then checks the log lines and
 * reject events that come out. The fixture's lookups read nodes_ and wg_has_peer_ when they are
 * called, so a test shapes the peer by setting those members before the watch expires. Out and In
 * decode raw bytes and pass them to the tracker's two packet methods. Log lines gather in lines_
 * until Take empties it, while events_ keeps growing through the whole test. No real time passes:
 * the tests move clock_ to let a watch expire.
 */
#include "wgengine/pendopen.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "envknob/envknob.h"
#include "net/packet/header.h"
#include "net/qvtun/fake_tun.h"
#include "qvtime/fake_clock.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/filter/filter_test_util.h"

namespace halvern::wgengine {
namespace {

using netip::MustParseAddr;
using netip::MustParseAddrPort;
using netip::MustParsePrefix;

std::vector<uint8_t> TCP(std::string_view src, std::string_view dst, uint8_t flags) {
  filter::testutil::PacketSpec s{ipproto::kTCP, MustParseAddrPort(src), MustParseAddrPort(dst)};
  s.tcp_flags = flags;
  return filter::testutil::BuildPacket(s);
}

// The reject a peer sends back for the flow src > dst this node opened.
std::vector<uint8_t> Reject(std::string_view src, std::string_view dst, packet::CorvaneRejectReason why,
                            bool maybe_broken = false) {
  packet::CorvaneRejectedHeader h;
  h.Src = MustParseAddrPort(src);
  h.Dst = MustParseAddrPort(dst);
  h.IPSrc = h.Dst.addr();
  h.IPDst = h.Src.addr();
  h.Proto = ipproto::kTCP;
  h.Reason = why;
  h.MaybeBroken = maybe_broken;
  return *packet::Generate(h, {});
}

key::DiscoPublic DiscoKey() {
  std::array<uint8_t, 32> raw;
  raw.fill(1);
  return key::DiscoPublicFromRaw32(raw);
}

// Must match the addresses and ports that Syn sends, since the expected log lines are built from
// it.
constexpr std::string_view kFlow = "(TCP 100.64.0.1:1234 => 100.64.0.2:80)";

class PendOpenTest : public testing::Test {
 protected:
  PendOpenTest() {
    PendOpenLookups l;
    l.peer_for_ip = [this](const netip::Addr& a) {
      // The first matching entry wins, not the longest prefix, which is enough because the tests
      // keep at most one entry.
      for (const auto& [pfx, n] : nodes_) {
        if (pfx.Contains(a)) return n;
      }
      return corvcfg::NodeView();
    };
    l.wg_has_peer = [this](const key::NodePublic&) { return wg_has_peer_; };
    l.last_recv_activity = [](const key::NodePublic&) { return std::string("never"); };
    // The lambdas hold the fixture by raw pointer, so the tracker must not log or look up anything
    // after the fixture is gone.
    tracker_ = PendingOpenTracker::New(mu_, logger::FromLines([this](std::string_view s) { lines_.emplace_back(s); }),
                                       clock_, l);
    tracker_->SetConnRejectCallback([this](const qvtun::ConnRejectEvent& e) { events_.push_back(e); });
  }

  filter::Response Out(std::vector<uint8_t> pkt) {
    packet::Parsed p;
    p.Decode(pkt);
    return tracker_->TrackOpenPostFilterOut(p);
  }
  filter::Response In(std::vector<uint8_t> pkt) {
    packet::Parsed p;
    p.Decode(pkt);
    return tracker_->TrackOpenPreFilterIn(p);
  }
  void Syn() { EXPECT_EQ(Out(TCP("100.64.0.1:1234", "100.64.0.2:80", packet::kTCPSyn)), filter::Response::kAccept); }
  // Leaves lines_ empty, so each check covers just what was logged since the previous Take.
  std::vector<std::string> Take() { return std::exchange(lines_, {}); }

  Mutex mu_;
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  std::vector<std::string> lines_;
  std::vector<qvtun::ConnRejectEvent> events_;
  std::vector<std::pair<netip::Prefix, corvcfg::NodeView>> nodes_;
  bool wg_has_peer_ = false;
  // Declared last so that the fixture lets go of it first, while the mutex and the vectors its
  // callbacks write to still exist.
  std::shared_ptr<PendingOpenTracker> tracker_;
};

TEST_F(PendOpenTest, OneDiagnosisFiveSecondsAfterFirstSyn) {
  Syn();
  clock_->Advance(3 * kSecond);
  Syn();  // retransmitted
  // The time is now 4.999 s after the first SYN. The retransmission at 3 s must not restart the
  // watch, or the line would come at 8 s instead of 5 s.
  clock_->Advance(2 * kSecond - kMillisecond);
  EXPECT_TRUE(Take().empty());
  clock_->Advance(kMillisecond);
  EXPECT_EQ(Take(), std::vector<std::string>{"open-conn-track: timeout opening " + std::string(kFlow) +
                                             "; no associated peer node"});
  // Runs well past the 8 s mark, where a second watch started by the retransmission would have
  // expired.
  clock_->Advance(10 * kSecond);
  EXPECT_TRUE(Take().empty());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].Source, "pendopen_timeout");
  EXPECT_EQ(events_[0].Reason, "no-peer");
  EXPECT_EQ(events_[0].Dst, MustParseAddrPort("100.64.0.2:80"));
}

TEST_F(PendOpenTest, PeerAnswersEndTheWatch) {
  struct Case {
    uint8_t flags;
    std::vector<std::string> want;
  };
  // A SYN-ACK ends the watch silently, while a RST ends it with a line of its own. Both passes use
  // the same flow, so the second also shows that a finished watch does not block a new one.
  for (const Case& c : {Case{packet::kTCPSynAck, {}},
                        Case{packet::kTCPRst | packet::kTCPAck,
                             {"open-conn-track: flow TCP " + std::string(kFlow) + " got RST by peer"}}}) {
    Syn();
    // The answer comes from the peer, so its source and destination are swapped against the
    // watched flow. It is accepted because the tracker only observes TCP packets.
    EXPECT_EQ(In(TCP("100.64.0.2:80", "100.64.0.1:1234", c.flags)), filter::Response::kAccept);
    clock_->Advance(10 * kSecond);
    EXPECT_EQ(Take(), c.want);
  }
  EXPECT_EQ(clock_->PendingTimers(), 0u);
}

TEST_F(PendOpenTest, InBandRejects) {
  Syn();
  // A definite reject is consumed, logged at once and ends the watch, so the ten seconds that
  // follow add neither a line nor an event.
  EXPECT_EQ(In(Reject("100.64.0.1:1234", "100.64.0.2:80", packet::kRejectACL)), filter::Response::kDropSilently);
  EXPECT_EQ(Take(), std::vector<std::string>{
                        "open-conn-track: flow TCP 100.64.0.1:1234 > 100.64.0.2:80 rejected due to acl"});
  clock_->Advance(10 * kSecond);
  EXPECT_TRUE(Take().empty());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].Direction, "outgoing");
  EXPECT_EQ(events_[0].Source, "qvmp_recv");
  EXPECT_EQ(events_[0].Reason, "acl");

  // A possibly broken flow stays watched and its time-out names the problem.
  Syn();
  // With the maybe-broken flag set, the reject is still consumed and still raises an event, but
  // nothing is logged until the watch expires.
  EXPECT_EQ(In(Reject("100.64.0.1:1234", "100.64.0.2:80", packet::kRejectHostFirewall, true)),
            filter::Response::kDropSilently);
  EXPECT_TRUE(Take().empty());
  clock_->Advance(5 * kSecond);
  const std::vector<std::string> lines = Take();
  // The time-out writes two lines here, and only the text of the first, with the peer's reported
  // problem, is compared.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "open-conn-track: timeout opening " + std::string(kFlow) +
                          "; peer reported problem: host-firewall");
  // Event 0 is left from the ACL reject above, 1 is the maybe-broken reject and 2 is the time-out.
  // The last one carries the source of the peer's report, not "pendopen_timeout".
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_TRUE(events_[1].MaybeBroken);
  EXPECT_EQ(events_[2].Source, "qvmp_recv");
  EXPECT_EQ(events_[2].Reason, "host-firewall");

  // A transit notice is passed on.
  EXPECT_EQ(In(Reject("100.64.0.1:1234", "100.64.0.2:80", packet::kRejectTransitIPUnknown)),
            filter::Response::kAccept);
}

TEST_F(PendOpenTest, Diagnoses) {
  struct Case {
    std::string name;
    corvcfg::Node node;
    bool wg;
    std::string want;        // after "timeout opening <flow>"; empty: no line
    Duration last_seen_ago;  // before the time-out; 0: never seen
  };
  // A node with a disco key, a relay and a narrow route. Each case changes at most one thing, so
  // its expected text can be traced to that change. Online stays unset, which is what "online=?"
  // reports.
  corvcfg::Node base;
  base.Key = key::NodePublicFromRaw32(std::array<uint8_t, 32>{0xab, 0xcd});
  base.DiscoKey = DiscoKey();
  base.HomeZUZU = corvcfg::ZUZURegionID(1);
  base.AllowedIPs = std::vector<netip::Prefix>{MustParsePrefix("100.64.0.2/32")};
  auto with = [&](auto f) {
    corvcfg::Node n = base;
    f(n);
    return n;
  };
  const std::string key = base.Key.ShortString();
  ASSERT_FALSE(key.empty());
  // The first two cases also have no WireGuard peer, yet expect the disco key or relay text: those
  // findings take precedence over "unknown to WireGuard".
  const std::vector<Case> cases = {
      {"no disco key", with([](corvcfg::Node& n) { n.DiscoKey = {}; }), false,
       "; peer node " + key + " running pre-0.100", Duration(0)},
      {"no relay", with([](corvcfg::Node& n) { n.HomeZUZU = corvcfg::ZUZURegionID(0); }), false,
       "; peer node " + key + " not connected to any ZUZU relay", Duration(0)},
      {"offline long ago", with([](corvcfg::Node& n) { n.Online = false; }), true,
       " to node " + key + "; online=no, lastseen=2h0m0s, lastRecv=never", 2 * kHour},
      {"offline recently", with([](corvcfg::Node& n) { n.Online = false; }), true,
       " to node " + key + "; online=no, lastseen=recent, lastRecv=never", 3 * kMinute},
      {"online state unknown", base, true, " to node " + key + "; online=?, lastRecv=never", Duration(0)},
      {"unknown to wireguard", base, false, "; target node " + key + " in netmap but unknown to WireGuard", Duration(0)},
      {"exit node only", with([](corvcfg::Node& n) {
         // The node matches the target only through a default route, and such a time-out is
         // expected to log nothing.
         n.AllowedIPs = std::vector<netip::Prefix>{MustParsePrefix("0.0.0.0/0")};
       }),
       false, "", Duration(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvcfg::Node n = c.node;
    // LastSeen is set relative to the moment the watch expires. For 2 h it is now + 5 s - 2 h, so
    // the age at the time-out is exactly 2h0m0s. A zero duration leaves LastSeen unset.
    if (c.last_seen_ago.count() != 0) n.LastSeen = clock_->Now().Add(PendingOpenTracker::kOpenTimeout - c.last_seen_ago);
    // Replaces the node of the previous case. The catch-all prefix makes the lookup return it
    // whatever its AllowedIPs say.
    nodes_ = {{MustParsePrefix("0.0.0.0/0"), corvcfg::NodeView(n)}};
    wg_has_peer_ = c.wg;
    Syn();
    clock_->Advance(5 * kSecond);
    const std::vector<std::string> want =
        c.want.empty() ? std::vector<std::string>{}
                       : std::vector<std::string>{"open-conn-track: timeout opening " + std::string(kFlow) + c.want};
    EXPECT_EQ(Take(), want);
  }
}

TEST(PendOpenKnobTest, OffInstallsNothing) {
  usermetric::Registry reg;
  auto bus = eventbus::Bus::New();
  auto w = qvtun::Wrapper::Wrap(logger::Discard, qvtun::NewFake(), reg, bus);
  Mutex mu;
  auto t = PendingOpenTracker::New(mu, logger::Discard, qvtime::FakeClock::New(), {});
  envknob::Setenv("QV_DEBUG_CONNECT_FAILURES", "false");
  t->InstallHooks(*w);
  EXPECT_FALSE(w->PreFilterPacketInboundFromWireGuard);
  EXPECT_FALSE(w->PostFilterPacketOutboundToWireGuard);
  envknob::Setenv("QV_DEBUG_CONNECT_FAILURES", "");
  // The same tracker now installs both hooks, so the knob takes effect at each InstallHooks call
  // and is not fixed at construction.
  t->InstallHooks(*w);
  EXPECT_TRUE(w->PreFilterPacketInboundFromWireGuard);
  EXPECT_TRUE(w->PostFilterPacketOutboundToWireGuard);
  w->Close();
  bus->Close();
}

}  // namespace
}  // namespace halvern::wgengine
