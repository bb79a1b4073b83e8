/*
 * Sends hand-built packets through the packet filter and checks the verdicts, the exact log lines
 * and the flows a filter remembers. Most tests follow one path: JSON rules are decoded and
 * converted, a Filter is built on them, packets made from a PacketSpec run in or out, and
 * TakeLines hands over what was logged. The log buckets live outside the Filter, so the fixture
 * and the budget test each install their own and later put the previous ones back. Bucket time
 * moves only when a test advances the fake clock. The last test shares filters between threads
 * while successors take over their flows.
 */
#include "wgengine/filter/filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qvtime/fake_clock.h"
#include "syncs/atomic_value.h"
#include "types/wire/codec.h"
#include "wgengine/filter/filter_test_util.h"
#include "wgengine/filter/log_buckets.h"
#include "wgengine/filter/match.h"

namespace halvern::filter {
namespace {

using netip::MustParseAddr;
using netip::MustParseAddrPort;
using netip::MustParsePrefix;
using testutil::PacketSpec;
using testutil::TestPacket;

// Asks for a line on either verdict; tests that care only about the verdict pass 0 and leave the
// captured log untouched.
constexpr RunFlags kLogBoth = kRunLogDrop | kRunLogAccept;

// Uses EXPECT because gtest's ASSERT macros need a function returning void; a bad rule text is
// therefore reported, and the caller still goes on with whatever matches came out.
std::vector<filtertype::Match> Matches(std::string_view json) {
  std::vector<corvcfg::FilterRule> rules;
  EXPECT_FALSE(wire::Unmarshal(json, &rules));
  auto [ms, err] = MatchesFromFilterRules(rules);
  EXPECT_FALSE(err) << err.Message();
  return ms;
}

AddrSet Set(std::initializer_list<std::string_view> prefixes) {
  prefixtable::IPSet::Builder b;
  for (auto p : prefixes) b.AddPrefix(MustParsePrefix(p));
  return std::move(b).Build();
}

// Leaves transport_len at 0, so BuildPacket picks the header size: an IPv4 UDP packet has 20 + 8 =
// 28 bytes and a TCP one 20 + 20 = 40, the sizes seen in the expected log lines. IPv6 addresses
// need brackets, and portless protocols still take a ":0".
PacketSpec Spec(ipproto::Proto proto, std::string_view src, std::string_view dst) {
  return {proto, MustParseAddrPort(src), MustParseAddrPort(dst)};
}
// Sets SYN alone, which makes the packet a new connection that needs a rule; with SYN and ACK set
// it would pass as a non-SYN segment.
PacketSpec SYN(std::string_view src, std::string_view dst) {
  PacketSpec s = Spec(ipproto::kTCP, src, dst);
  s.tcp_flags = packet::kTCPSyn;
  return s;
}
PacketSpec ICMP(std::string_view src, std::string_view dst, uint8_t type, size_t len = 8) {
  PacketSpec s = Spec(src.find(':') == src.rfind(':') ? ipproto::kICMPv4 : ipproto::kICMPv6, src, dst);
  s.icmp_type = type;
  // A len of 0 does not produce an empty payload, since BuildPacket reads 0 as its default of 8
  // bytes.
  s.transport_len = len;
  return s;
}

// Captures log lines; the buckets run on a fake clock that each test moves.
class FilterTest : public testing::Test {
 protected:
  FilterTest() : buckets_("all", clock_) { prev_buckets_ = SetLogBucketsForTest(&buckets_); }
  // Runs before the members are destroyed, so the installed pointer never outlives buckets_.
  ~FilterTest() override { SetLogBucketsForTest(prev_buckets_); }

  // The callback holds the fixture's address, so a filter given it must not log after the test
  // ends. Each line is copied and keeps its trailing newline.
  logger::Logf Capture() {
    return logger::FromLines([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The log lines so far, cleared; refills the buckets.
  std::vector<std::string> TakeLines() {
    // With the "all" knob a bucket holds ten lines and regains one per millisecond, so an hour
    // fills it whatever was used. Without this step the longer tables would run out of budget and
    // miss lines.
    clock_->Advance(kHour);
    return std::exchange(lines_, {});
  }

  std::shared_ptr<Filter> Standard() {
    return Filter::New(Matches(R"([
        {"SrcIPs":["100.64.0.2","fd7a::2"],"DstPorts":[{"IP":"100.64.0.1","Ports":{"First":22,"Last":22}},
                                                      {"IP":"fd7a::1","Ports":{"First":80,"Last":80}}]},
        {"SrcIPs":["100.64.0.5"],"IPProto":[17],"DstPorts":[{"IP":"100.64.0.1","Ports":{"First":53,"Last":53}}]},
        {"SrcIPs":["100.64.0.3"],"IPProto":[47],"DstPorts":[{"IP":"100.64.0.1","Ports":{"First":0,"Last":65535}}]},
        {"SrcIPs":["100.64.0.4"],"IPProto":[47],"DstPorts":[{"IP":"100.64.0.1","Ports":{"First":1,"Last":100}}]},
        {"SrcIPs":["100.64.0.10"],"IPProto":[300],"DstPorts":[{"IP":"100.64.0.1","Ports":{"First":9,"Last":9}}]},
        {"SrcIPs":["cap:admin"],"DstPorts":[{"IP":"100.64.0.0/24","Ports":{"First":443,"Last":443}}]}])"),
                       [](const netip::Addr& a, const corvcfg::nodecap::Cap& c) {
                         return a == MustParseAddr("100.64.0.7") && c.str() == "admin";
                       },
                       Set({"100.64.0.1/32", "fd7a::1/128", "169.254.169.254/32"}),
                       Set({"100.64.0.0/10", "fd7a::/48", "169.254.0.0/16"}), nullptr, Capture());
  }

  // Must stay above buckets_: members are initialised in declaration order, and buckets_ takes
  // this clock in the constructor.
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  LogBuckets buckets_;
  LogBuckets* prev_buckets_;
  std::vector<std::string> lines_;
};

// All cases share one filter, but none sends a packet out, so no verdict here can come from a
// remembered flow.
TEST_F(FilterTest, RunInTable) {
  auto f = Standard();
  struct Case {
    std::string_view name;
    std::vector<uint8_t> packet;
    Response want;
    std::string_view why;  // empty: no log line
  };
  auto bytes = [](const PacketSpec& s) { return testutil::BuildPacket(s); };
  std::vector<uint8_t> fragment = bytes(Spec(ipproto::kUDP, "100.64.0.9:1", "100.64.0.1:2"));
  fragment[7] = 10;  // a fragment offset: not the first fragment
  PacketSpec truncated_tcp = SYN("100.64.0.2:1", "100.64.0.1:22");
  // Addresses and port match a rule, but 10 bytes cannot hold the 20-byte TCP header, so the
  // packet counts as an unknown protocol and is dropped.
  truncated_tcp.transport_len = 10;
  PacketSpec syn_ack = SYN("100.64.0.9:1", "100.64.0.1:9");
  syn_ack.tcp_flags = packet::kTCPSynAck;

  const Case cases[] = {
      {"zero length", {}, Response::kAccept, ""},
      {"19 bytes", std::vector<uint8_t>(19, 0x45), Response::kDrop, ""},  // not a decodable IPv4 packet: no log
      {"unknown protocol", bytes(truncated_tcp), Response::kDrop, "unknown proto"},
      {"multicast", bytes(Spec(ipproto::kUDP, "100.64.0.2:1", "224.0.0.251:5353")), Response::kDrop, ""},
      {"link-local", bytes(Spec(ipproto::kUDP, "169.254.3.3:1", "169.254.1.1:53")), Response::kDrop,
       "link-local-unicast"},
      {"cloud metadata passes the link-local check", bytes(Spec(ipproto::kQVMP, "169.254.3.3:0", "169.254.169.254:0")),
       Response::kAccept, "qvmp ok"},
      {"fragment", fragment, Response::kAccept, "fragment"},
      {"syn-ack without a rule", bytes(syn_ack), Response::kAccept, "tcp non-syn"},
      {"syn matching", bytes(SYN("100.64.0.2:1", "100.64.0.1:22")), Response::kAccept, "tcp ok"},
      {"syn other port", bytes(SYN("100.64.0.2:1", "100.64.0.1:23")), Response::kDrop, "no rules matched"},
      {"syn from a capability holder", bytes(SYN("100.64.0.7:1", "100.64.0.1:443")), Response::kAccept, "tcp ok"},
      {"syn without the capability", bytes(SYN("100.64.0.8:1", "100.64.0.1:443")), Response::kDrop,
       "no rules matched"},
      {"syn from outside the log set", bytes(SYN("8.8.8.8:1", "100.64.0.1:22")), Response::kDrop, ""},
      {"destination not local", bytes(SYN("100.64.0.2:1", "100.64.0.9:22")), Response::kDrop,
       "destination not allowed"},
      {"udp matching", bytes(Spec(ipproto::kUDP, "100.64.0.5:999", "100.64.0.1:53")), Response::kAccept, "ok"},
      {"udp wrong source", bytes(Spec(ipproto::kUDP, "100.64.0.6:999", "100.64.0.1:53")), Response::kDrop,
       "no rules matched"},
      {"sctp without rule", bytes(Spec(ipproto::kSCTP, "100.64.0.5:999", "100.64.0.1:53")), Response::kDrop,
       "no rules matched"},
      {"echo reply", bytes(ICMP("100.64.0.9:0", "100.64.0.1:0", 0)), Response::kAccept, "icmp response ok"},
      {"echo reply with a 4-byte header", bytes(ICMP("100.64.0.9:0", "100.64.0.1:0", 0, 4)), Response::kDrop,
       "no rules matched"},
      {"short echo reply from a rule source", bytes(ICMP("100.64.0.2:0", "100.64.0.1:0", 0, 4)), Response::kAccept,
       "icmp ok"},
      {"parameter problem", bytes(ICMP("100.64.0.9:0", "100.64.0.1:0", 12)), Response::kAccept, "icmp response ok"},
      {"address-mask reply", bytes(ICMP("100.64.0.9:0", "100.64.0.1:0", 18)), Response::kDrop, "no rules matched"},
      {"echo request by capability", bytes(ICMP("100.64.0.7:0", "100.64.0.1:0", 8)), Response::kAccept, "icmp ok"},
      {"a rule admitting no protocol still admits its sources' pings", bytes(ICMP("100.64.0.10:0", "100.64.0.1:0", 8)),
       Response::kAccept, "icmp ok"},
      {"but no SYN", bytes(SYN("100.64.0.10:1", "100.64.0.1:9")), Response::kDrop, "no rules matched"},
      {"qvmp", bytes(Spec(ipproto::kQVMP, "100.64.0.9:0", "100.64.0.1:0")), Response::kAccept, "qvmp ok"},
      {"gre by an all-ports rule", bytes(Spec(ipproto::kGRE, "100.64.0.3:0", "100.64.0.1:0")), Response::kAccept,
       "other-portless ok"},
      {"gre by a rule with ports 1-100", bytes(Spec(ipproto::kGRE, "100.64.0.4:0", "100.64.0.1:0")),
       Response::kDrop, "unknown-protocol-47"},
      {"v6 syn matching", bytes(SYN("[fd7a::2]:1", "[fd7a::1]:80")), Response::kAccept, "tcp ok"},
      {"v6 syn to the v4 rule's port", bytes(SYN("[fd7a::2]:1", "[fd7a::1]:22")), Response::kDrop,
       "no rules matched"},
      {"v6 echo reply", bytes(ICMP("[fd7a::9]:0", "[fd7a::1]:0", 129)), Response::kAccept, "icmp response ok"},
      {"v6 packet too big", bytes(ICMP("[fd7a::9]:0", "[fd7a::1]:0", 2)), Response::kAccept, "icmp response ok"},
      {"icmpv4 inside ipv6", bytes(Spec(ipproto::kICMPv4, "[fd7a::2]:0", "[fd7a::1]:0")), Response::kDrop,
       "unknown-protocol-1"},
  };
  for (const Case& c : cases) {
    TestPacket p(c.packet);
    EXPECT_EQ(f->RunIn(p.parsed, kLogBoth), c.want) << c.name;
    std::vector<std::string> want_lines;
    if (!c.why.empty()) {
      // The number is the length of the whole packet, IP header included. The packet text comes
      // from the parser itself, so this table does not check its form; LogLinesWhole does, with
      // literal lines.
      want_lines.push_back(std::string(c.want == Response::kAccept ? "[v1] Accept" : "Drop") + ": " + p.parsed.String() +
                           " " + std::to_string(c.packet.size()) + " " + std::string(c.why) + "\n");
    }
    // Comparing the whole list also catches a line too many, and taking it refills the buckets for
    // the next case.
    EXPECT_EQ(TakeLines(), want_lines) << c.name;
  }
}

TEST_F(FilterTest, LogLinesWhole) {
  auto f = Standard();
  TestPacket syn(SYN("100.64.0.2:1234", "100.64.0.1:22"));
  EXPECT_EQ(f->RunIn(syn.parsed, kLogBoth), Response::kAccept);
  TestPacket udp(Spec(ipproto::kUDP, "100.64.0.1:5000", "100.64.0.2:53"));
  // Outbound runs return a label beside the verdict, and it is empty when the packet is accepted.
  EXPECT_EQ(f->RunOut(udp.parsed, kLogBoth), std::make_pair(Response::kAccept, std::string_view()));
  TestPacket bad(SYN("100.64.0.2:1234", "100.64.0.1:23"));
  EXPECT_EQ(f->RunIn(bad.parsed, kLogBoth | kRunHexdumpDrop | kRunHexdumpAccept), Response::kDrop);
  EXPECT_EQ(f->RunIn(bad.parsed, kRunLogAccept), Response::kDrop);  // drops not asked for
  EXPECT_EQ(f->RunIn(syn.parsed, 0), Response::kAccept);

  // Five runs leave three lines: the fourth is a drop with only accepts requested, and the fifth
  // requests nothing. The hex dump follows the drop's own line and belongs to the same entry.
  const std::vector<std::string> want = {
      "[v1] Accept: TCP{100.64.0.2:1234 > 100.64.0.1:22} 40 tcp ok\n",
      "[v1] Accept: UDP{100.64.0.1:5000 > 100.64.0.2:53} 28 ok out\n",
      "Drop: TCP{100.64.0.2:1234 > 100.64.0.1:23} 40 no rules matched\n" + packet::Hexdump(bad.bytes) + "\n",
  };
  EXPECT_EQ(TakeLines(), want);
}

// The labels are spelled with underscores, unlike the reasons in inbound log lines:
// "link_local_unicast" here, "link-local-unicast" there. Refused outbound packets leave no line
// even with both log flags set.
TEST_F(FilterTest, RunOutLabels) {
  auto f = Standard();
  struct Case {
    std::string_view name;
    std::vector<uint8_t> packet;
    Response want;
    std::string_view label;
    bool logged;
  };
  const Case cases[] = {
      {"zero length", {}, Response::kAccept, "", false},
      {"too short", std::vector<uint8_t>(19, 0), Response::kDrop, "too_short", false},
      {"multicast", testutil::BuildPacket(Spec(ipproto::kUDP, "100.64.0.1:1", "224.0.0.251:5353")), Response::kDrop,
       "multicast", false},
      {"link-local", testutil::BuildPacket(Spec(ipproto::kUDP, "169.254.3.3:1", "169.254.1.1:53")), Response::kDrop,
       "link_local_unicast", false},
      {"ordinary", testutil::BuildPacket(SYN("100.64.0.1:1", "100.64.0.2:22")), Response::kAccept, "", true},
  };
  for (const Case& c : cases) {
    TestPacket p(c.packet);
    EXPECT_EQ(f->RunOut(p.parsed, kLogBoth), std::make_pair(c.want, c.label)) << c.name;
    EXPECT_EQ(TakeLines().size(), c.logged ? 1u : 0u) << c.name;
  }

  // The same link-local drop inbound is worth a line.
  TestPacket ll(Spec(ipproto::kUDP, "169.254.3.3:1", "169.254.1.1:53"));
  EXPECT_EQ(f->RunIn(ll.parsed, kLogBoth), Response::kDrop);
  EXPECT_EQ(TakeLines().size(), 1u);
}

TEST_F(FilterTest, Hooks) {
  auto f = Standard();
  std::vector<std::string> asked;
  // A true answer only lifts the link-local refusal; the packet must still be accepted further on,
  // and the text returned here never reaches the log.
  f->LinkLocalAllowHooks.push_back([&](packet::Parsed p) {
    asked.push_back("link-local " + p.String());
    return std::make_pair(p.Dst.addr() == MustParseAddr("169.254.1.1"), std::string("ignored"));
  });
  // A false answer settles nothing: the next hook is asked, and after the last one the ordinary
  // checks go on.
  f->IngressAllowHooks.push_back([&](packet::Parsed p) {
    asked.push_back("ingress " + p.String());
    return std::make_pair(false, std::string("no"));
  });
  f->IngressAllowHooks.push_back([](packet::Parsed p) {
    return std::make_pair(p.Dst.port() == 8080, std::string("service hook"));
  });

  TestPacket ll(Spec(ipproto::kUDP, "169.254.3.3:1", "169.254.1.1:8080"));
  EXPECT_EQ(f->RunIn(ll.parsed, kLogBoth), Response::kAccept);  // past link-local, then ingress hook
  // Port 8080 would please the second ingress hook, but the link-local refusal comes first and no
  // ingress hook is asked.
  TestPacket ll2(Spec(ipproto::kUDP, "169.254.3.3:1", "169.254.1.2:8080"));
  EXPECT_EQ(f->RunIn(ll2.parsed, kLogBoth), Response::kDrop);
  TestPacket other(SYN("100.64.0.2:1", "100.64.0.9:80"));
  EXPECT_EQ(f->RunIn(other.parsed, kLogBoth), Response::kDrop);

  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             "[v1] Accept: UDP{169.254.3.3:1 > 169.254.1.1:8080} 28 service hook\n",
                             "Drop: UDP{169.254.3.3:1 > 169.254.1.2:8080} 28 link-local-unicast\n",
                             "Drop: TCP{100.64.0.2:1 > 100.64.0.9:80} 40 destination not allowed\n",
                         }));
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "link-local UDP{169.254.3.3:1 > 169.254.1.1:8080}",
                       "ingress UDP{169.254.3.3:1 > 169.254.1.1:8080}",
                       "link-local UDP{169.254.3.3:1 > 169.254.1.2:8080}",
                       "ingress TCP{100.64.0.2:1 > 100.64.0.9:80}",
                   }));
}

TEST_F(FilterTest, RepliesToOutboundFlows) {
  auto f = Standard();
  TestPacket out(Spec(ipproto::kUDP, "100.64.0.1:5000", "100.64.0.2:53"));
  TestPacket reply(Spec(ipproto::kUDP, "100.64.0.2:53", "100.64.0.1:5000"));
  TestPacket other_port(Spec(ipproto::kUDP, "100.64.0.2:54", "100.64.0.1:5000"));
  TestPacket sctp_reply(Spec(ipproto::kSCTP, "100.64.0.2:53", "100.64.0.1:5000"));

  // Has to come before the outbound packet: it shows that no rule admits this reply, so the later
  // accept can only come from the remembered flow.
  EXPECT_EQ(f->RunIn(reply.parsed, 0), Response::kDrop);
  // The flow is recorded even when no logging is requested.
  f->RunOut(out.parsed, 0);
  EXPECT_EQ(f->RunIn(reply.parsed, kLogBoth), Response::kAccept);
  // A reply must mirror the flow in full. Port 54 instead of 53, or SCTP with the very same
  // addresses and ports, finds no entry.
  EXPECT_EQ(f->RunIn(other_port.parsed, 0), Response::kDrop);
  EXPECT_EQ(f->RunIn(sctp_reply.parsed, 0), Response::kDrop);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"[v1] Accept: UDP{100.64.0.2:53 > 100.64.0.1:5000} 28 cached\n"});

  // TCP leaves no flow: its replies pass as non-SYN segments anyway.
  TestPacket tcp_out(SYN("100.64.0.1:6000", "100.64.0.2:80"));
  f->RunOut(tcp_out.parsed, 0);
  // A bare SYN on the reversed address pair tells the two apart: a cached TCP flow would let it
  // in, but here it needs a rule and has none.
  TestPacket tcp_syn_back(SYN("100.64.0.2:80", "100.64.0.1:6000"));
  EXPECT_EQ(f->RunIn(tcp_syn_back.parsed, 0), Response::kDrop);
}

TestPacket* OutboundFlow(std::vector<std::unique_ptr<TestPacket>>& keep, int i) {
  const std::string src = "100.64.0.1:" + std::to_string(10000 + i);
  // Each packet has its own heap allocation, so the returned pointer, and the decoded form that
  // refers to the packet's bytes, stay valid while the vector grows. The vector keeps ownership.
  keep.push_back(std::make_unique<TestPacket>(Spec(ipproto::kUDP, src, "100.64.0.2:53")));
  return keep.back().get();
}
// Mirrors OutboundFlow for the same i. Callers' rules open none of these ports, so an accept means
// the flow is cached.
bool ReplyPasses(const Filter& f, int i) {
  TestPacket reply(Spec(ipproto::kUDP, "100.64.0.2:53", "100.64.0.1:" + std::to_string(10000 + i)));
  return f.RunIn(reply.parsed, 0) == Response::kAccept;
}

TEST_F(FilterTest, FlowCacheHolds512AndPassesToSuccessors) {
  auto f = Standard();
  std::vector<std::unique_ptr<TestPacket>> keep;
  // Flows 0 to 512 are one more than the cache holds, so the oldest, flow 0, is pushed out.
  for (int i = 0; i < 513; ++i) f->RunOut(OutboundFlow(keep, i)->parsed, 0);

  // The successor has no rules, so each reply it accepts must come from the cache it took over
  // from f.
  auto next = Filter::New({}, nullptr, Set({"100.64.0.1/32"}), std::nullopt, f, Capture());
  EXPECT_FALSE(ReplyPasses(*next, 0));
  for (int i = 1; i < 513; ++i) ASSERT_TRUE(ReplyPasses(*next, i)) << i;
  // The old filter sees the same cache.
  EXPECT_TRUE(ReplyPasses(*f, 1));
}

TEST_F(FilterTest, ShieldsUpInheritsOnlyFromShieldsUp) {
  auto f = Standard();
  std::vector<std::unique_ptr<TestPacket>> keep;
  f->RunOut(OutboundFlow(keep, 1)->parsed, 0);

  // Flow 1 was opened under an ordinary filter, so the shields-up filter starts with an empty
  // cache and refuses its reply.
  auto shields = Filter::NewShieldsUpFilter(Set({"100.64.0.1/32"}), std::nullopt, f, Capture());
  EXPECT_TRUE(shields->ShieldsUp());
  EXPECT_FALSE(f->ShieldsUp());
  EXPECT_FALSE(ReplyPasses(*shields, 1));

  shields->RunOut(OutboundFlow(keep, 2)->parsed, 0);
  auto shields2 = Filter::NewShieldsUpFilter(Set({"100.64.0.1/32"}), std::nullopt, shields, Capture());
  EXPECT_TRUE(ReplyPasses(*shields2, 2));
  // Going back to an ordinary filter does inherit. It sees flow 2, opened with shields up, but not
  // flow 1, which was left behind when the shields went up.
  auto ordinary = Filter::New({}, nullptr, Set({"100.64.0.1/32"}), std::nullopt, shields2, Capture());
  EXPECT_TRUE(ReplyPasses(*ordinary, 2));
  EXPECT_FALSE(ReplyPasses(*ordinary, 1));

  // Shields up: nothing inbound but replies.
  TestPacket syn(SYN("100.64.0.2:1", "100.64.0.1:22"));
  EXPECT_EQ(shields2->RunIn(syn.parsed, 0), Response::kDrop);
}

TEST_F(FilterTest, AllowNoneRefusesEverythingInbound) {
  // The set passed here is the log set, not the local one: nothing counts as local, so even QVMP,
  // which other filters admit without a rule, is refused, and the refusal is logged.
  auto f = Filter::NewAllowNone(Capture(), Set({"100.64.0.0/10"}));
  TestPacket qvmp(Spec(ipproto::kQVMP, "100.64.0.2:0", "100.64.0.1:0"));
  EXPECT_EQ(f->RunIn(qvmp.parsed, kLogBoth), Response::kDrop);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"Drop: QVMP{100.64.0.2:0 > 100.64.0.1:0} 28 destination not allowed\n"});
}

TEST_F(FilterTest, Check) {
  auto f = Standard();
  struct Case {
    std::string_view src, dst;
    uint16_t port;
    ipproto::Proto proto;
    Response want;
  };
  const Case cases[] = {
      {"100.64.0.2", "100.64.0.1", 22, ipproto::kTCP, Response::kAccept},
      {"100.64.0.2", "100.64.0.1", 23, ipproto::kTCP, Response::kDrop},
      {"100.64.0.7", "100.64.0.1", 443, ipproto::kTCP, Response::kAccept},
      {"100.64.0.5", "100.64.0.1", 53, ipproto::kUDP, Response::kAccept},
      {"100.64.0.2", "100.64.0.1", 53, ipproto::kUDP, Response::kDrop},
      {"fd7a::2", "fd7a::1", 80, ipproto::kTCP, Response::kAccept},
      {"100.64.0.2", "fd7a::1", 80, ipproto::kTCP, Response::kDrop},  // v4 to v6: no evaluation
      {"fd7a::2", "100.64.0.1", 22, ipproto::kTCP, Response::kDrop},  // evaluated as v6
      {"100.64.0.3", "100.64.0.1", 0, ipproto::kGRE, Response::kAccept},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f->Check(MustParseAddr(c.src), MustParseAddr(c.dst), c.port, c.proto), c.want)
        << c.src << " > " << c.dst << ":" << c.port << " " << c.proto.String();
  }
  EXPECT_EQ(f->CheckTCP(MustParseAddr("100.64.0.2"), MustParseAddr("100.64.0.1"), 22), Response::kAccept);
  // None of these queries writes a log line, whatever the answer.
  EXPECT_TRUE(TakeLines().empty());
}

TEST(FilterDeathTest, CheckWithoutSource) {
  auto f = Filter::NewAllowNone(logger::Discard, std::nullopt);
  // The default Addr is invalid, and asking about it ends the process, whereas CapsWithValues
  // answers with no value. EXPECT_DEATH runs the call in a child process and looks for the text in
  // its error output.
  EXPECT_DEATH(f->Check(netip::Addr(), MustParseAddr("100.64.0.1"), 1, ipproto::kTCP), "unreachable");
}

TEST_F(FilterTest, CapsWithValues) {
  auto f = Filter::New(Matches(R"([
      {"SrcIPs":["100.64.0.2","fd7a::2","cap:x"],
       "CapGrant":[{"Dsts":["100.64.0.1/32"],"CapMap":{"files":[1,2]}},{"Dsts":["100.64.0.0/24","fd7a::/64"],"CapMap":{"files":[3],"web":[]}}]},
      {"SrcIPs":["100.64.0.0/24"],"CapGrant":[{"Dsts":["100.64.0.1/32"],"Caps":["plain"]}]}])"),
                       nullptr, Set({"100.64.0.1/32"}), std::nullopt, nullptr, Capture());
  // All grants that fit are merged: the first rule adds files 1 and 2, then 3, and the second adds
  // "plain" without values. A capability without values keeps its key with an empty list.
  auto caps = f->CapsWithValues(MustParseAddr("100.64.0.2"), MustParseAddr("100.64.0.1"));
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(wire::Marshal(*caps).value(), R"({"files":[1,2,3],"plain":[],"web":[]})");

  // Only the /24 grant covers 100.64.0.9. That address is not in the local set either, so the set
  // plays no part in this lookup.
  caps = f->CapsWithValues(MustParseAddr("100.64.0.2"), MustParseAddr("100.64.0.9"));
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(wire::Marshal(*caps).value(), R"({"files":[3],"web":[]})");

  caps = f->CapsWithValues(MustParseAddr("fd7a::2"), MustParseAddr("fd7a::1"));
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(wire::Marshal(*caps).value(), R"({"files":[3],"web":[]})");

  EXPECT_FALSE(f->CapsWithValues(MustParseAddr("100.64.1.2"), MustParseAddr("100.64.0.1")));
  EXPECT_FALSE(f->CapsWithValues(MustParseAddr("fd7a::3"), MustParseAddr("fd7a::1")));
  EXPECT_FALSE(f->CapsWithValues(netip::Addr(), MustParseAddr("100.64.0.1")));
}

TEST(ResponseTest, Text) {
  EXPECT_EQ(String(Response::kDrop), "Drop");
  EXPECT_EQ(String(Response::kDropSilently), "DropSilently");
  EXPECT_EQ(String(Response::kAccept), "Accept");
  EXPECT_EQ(String(Response::kNoVerdict), "noVerdict");
  EXPECT_EQ(String(static_cast<Response>(7)), "???");
  EXPECT_TRUE(IsDrop(Response::kDropSilently));
  EXPECT_FALSE(IsDrop(Response::kAccept));
}

// Lines per burst, then per step of the fake clock.
struct BucketCase {
  std::string_view knob;
  bool drops;
  int burst;
  Duration step;
};

// The clock stands still within a burst, so 2000 packets yield just the bucket's capacity. One
// nanosecond short of the step still gives nothing, and the last nanosecond gives exactly one
// line.
TEST(LogBucketsTest, Budgets) {
  const BucketCase cases[] = {
      {"", true, 10, 5 * kSecond},
      {"", false, 3, 10 * kSecond},
      {"all", true, 10, kMillisecond},
      {"all", false, 10, kMillisecond},
  };
  for (const BucketCase& c : cases) {
    auto clock = qvtime::FakeClock::New();
    LogBuckets buckets(c.knob, clock);
    LogBuckets* prev = SetLogBucketsForTest(&buckets);
    int lines = 0;
    auto f = Filter::New({}, nullptr, Set({"100.64.0.1/32"}), Set({"100.64.0.0/10"}), nullptr,
                         logger::FromLines([&](std::string_view) { ++lines; }));
    // With no rules UDP is dropped while QVMP is accepted, so each row draws on one budget only.
    // The source is in the log set, otherwise the drops would go unlogged.
    TestPacket p(c.drops ? Spec(ipproto::kUDP, "100.64.0.2:1", "100.64.0.1:2")
                         : Spec(ipproto::kQVMP, "100.64.0.2:0", "100.64.0.1:0"));
    auto burst = [&](int n) {
      lines = 0;
      for (int i = 0; i < n; ++i) f->RunIn(p.parsed, kLogBoth);
      return lines;
    };
    const std::string what = std::string(c.knob) + (c.drops ? " drops" : " accepts");
    EXPECT_EQ(burst(2000), c.burst) << what;
    clock->Advance(c.step - kNanosecond);
    EXPECT_EQ(burst(100), 0) << what;
    clock->Advance(kNanosecond);
    EXPECT_EQ(burst(100), 1) << what;
    if (c.knob == "all") {
      // One second of steady traffic: 1000 lines.
      int total = 0;
      // The burst above used the last token, so no reserve adds to the total: 5 packets are
      // offered each millisecond, 5000 in all, and one line per millisecond passes.
      for (int ms = 0; ms < 1000; ++ms) {
        clock->Advance(kMillisecond);
        total += burst(5);
      }
      EXPECT_EQ(total, 1000) << what;
    }
    // The buckets are local to this round, so the previous ones must be back before they go out of
    // scope.
    SetLogBucketsForTest(prev);
  }
}

// Packets flow through the current filter while successors replace it.
TEST(FilterRaceTest, RunWhileSuccessorsAreBuilt) {
  const auto rules = Matches(R"([{"SrcIPs":["100.64.0.0/24"],"DstPorts":[{"IP":"100.64.0.1","Ports":{"First":1,"Last":1000}}]}])");
  // Published as the TUN wrapper does: readers take the current filter once.
  syncs::AtomicValue<std::shared_ptr<const Filter>> current;
  // Must be stored before the workers start, since they use the loaded filter without a null
  // check.
  current.Store(Filter::New(rules, nullptr, Set({"100.64.0.1/32"}), std::nullopt, nullptr, logger::Discard));
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0}, replies_accepted{0};

  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    // w is copied because the loop changes it; the rest is captured by reference and outlives the
    // threads, which are joined below.
    workers.emplace_back([&, w] {
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        // Gives ports 1000 to 1299, the same 300 for both workers, with the second running 7
        // ahead. Those above 1000 lie outside the rule, so their replies depend on the cache.
        const std::string port = std::to_string(1000 + (i + w * 7) % 300);
        TestPacket out(Spec(ipproto::kUDP, "100.64.0.1:" + port, "100.64.0.2:53"));
        TestPacket reply(Spec(ipproto::kUDP, "100.64.0.2:53", "100.64.0.1:" + port));
        TestPacket syn(SYN("100.64.0.3:9", "100.64.0.1:" + port));
        // One load serves the whole round, and the shared pointer keeps this filter alive even if
        // it is replaced meanwhile.
        auto f = current.Load();
        f->RunOut(out.parsed, 0);
        runs.fetch_add(1);
        if (f->RunIn(reply.parsed, 0) == Response::kAccept) replies_accepted.fetch_add(1);
        f->RunIn(syn.parsed, 0);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Passing the current filter on carries its cache forward. Only this thread stores, so no
    // successor is lost between the load and the store.
    current.Store(Filter::New(rules, nullptr, Set({"100.64.0.1/32"}), std::nullopt, current.Load(), logger::Discard));
  }
  stop.store(true);
  // The counters are compared only after the join, because runs goes up before the matching reply
  // is checked.
  for (auto& t : workers) t.join();
  // 300 flows fit the cache, so every reply right after its request passes.
  EXPECT_EQ(replies_accepted.load(), runs.load());
}

}  // namespace
}  // namespace halvern::filter
