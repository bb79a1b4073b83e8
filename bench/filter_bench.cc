// Packets per second through the packet filter's RunIn and RunOut on a
// realistic filter, against a straightforward evaluator written here: a
// linear scan over the rules with plain prefix comparisons and a std::map
// flow set. About 300 rules over both families mix single peers, long source
// lists, subnets and port ranges; about a tenth use source capabilities and
// capability grants. The packet mix holds pure SYNs that match and that do
// not, UDP replies that hit the flow cache, outbound UDP, ICMP, TCP segments
// of open connections and other protocols. Both evaluators must agree on
// every packet before anything is timed. The last line is
// ratio=<filter packets/s / reference packets/s>.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "corvcfg/filter.h"
#include "ratio_reporter.h"
#include "wgengine/filter/filter.h"
#include "wgengine/filter/filter_test_util.h"
#include "wgengine/filter/match.h"

namespace {

using namespace halvern;
using filter::Response;
using filter::testutil::PacketSpec;
using filter::testutil::TestPacket;
using netip::Addr;
using netip::AddrPort;
using netip::Prefix;

const Addr kSelf4 = netip::MustParseAddr("100.64.0.1");
const Addr kSelf6 = netip::MustParseAddr("fd7a:115c:a1e0::1");
const std::vector<Prefix> kLocal = {Prefix(kSelf4, 32), Prefix(kSelf6, 128), netip::MustParsePrefix("10.1.0.0/16"),
                                    netip::MustParsePrefix("fd00:1::/64")};

Addr Peer4(uint32_t i) { return Addr::From4({100, uint8_t(65 + (i >> 16) % 60), uint8_t(i >> 8), uint8_t(i)}); }
Addr Peer6(uint32_t i) {
  return Addr::From16({0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)});
}

// A peer holds the "admin" node capability when its low byte is 7.
bool HasCap(const Addr& a, const corvcfg::nodecap::Cap& cap) {
  return cap.str() == "admin" && (a.Is4() ? a.As4()[3] : a.As16()[15]) == 7;
}

corvcfg::NetPortRange Dst(const std::string& ip, uint16_t first, uint16_t last) {
  corvcfg::NetPortRange d;
  d.IP = ip;
  d.Ports = {first, last};
  return d;
}

std::vector<corvcfg::FilterRule> Rules(std::mt19937& rng) {
  std::vector<corvcfg::FilterRule> rules;
  auto port = [&] { return uint16_t(1 + rng() % 30000); };
  for (uint32_t i = 0; i < 300; ++i) {
    corvcfg::FilterRule r;
    std::vector<std::string> srcs;
    std::vector<corvcfg::NetPortRange> dsts;
    const uint16_t p = port();
    switch (i % 10) {
      case 0: case 1: case 2: case 3:  // one peer, both families, one port
        srcs = {Peer4(i).String(), Peer6(i).String()};
        dsts = {Dst(kSelf4.String(), p, p), Dst(kSelf6.String(), p, p)};
        break;
      case 4: case 5:  // a long source list towards a port range
        for (uint32_t k = 0; k < 40; ++k) srcs.push_back((k % 2 ? Peer6(i * 100 + k) : Peer4(i * 100 + k)).String());
        dsts = {Dst(kSelf4.String(), p, uint16_t(p + 100)), Dst(kSelf6.String(), p, uint16_t(p + 100))};
        break;
      case 6:  // a subnet of peers to a subnet route
        srcs = {Prefix(Peer4(i << 8), 24).Masked().String(), Prefix(Peer6(i << 8), 120).Masked().String()};
        dsts = {Dst("10.1." + std::to_string(i % 256) + ".0/24", 0, 65535), Dst("fd00:1::" + std::to_string(i) + ":0/112", 80, 443)};
        break;
      case 7:  // node capabilities and grants
        srcs = {"cap:admin", Peer4(i).String()};
        dsts = {Dst(kSelf4.String(), p, p), Dst(kSelf6.String(), p, p)};
        r.CapGrant.emplace().push_back(corvcfg::CapGrant{
            std::vector<Prefix>{Prefix(kSelf4, 32), Prefix(kSelf6, 128)}, std::vector<corvcfg::peercap::Cap>{"files"}, {}});
        break;
      case 8:  // UDP only, a range of addresses
        srcs = {Peer4(i).String() + "-" + Peer4(i + 20).String()};
        dsts = {Dst(kSelf4.String(), p, uint16_t(p + 10))};
        r.IPProto = std::vector<int>{17};
        break;
      case 9:  // a portless protocol
        srcs = {Peer4(i).String(), Peer6(i).String()};
        dsts = {Dst(kSelf4.String(), 0, 65535), Dst(kSelf6.String(), 0, 65535)};
        r.IPProto = std::vector<int>{47};
        break;
    }
    r.SrcIPs = srcs;
    r.DstPorts = dsts;
    rules.push_back(std::move(r));
  }
  return rules;
}

// The reference: the filter's inbound rules, evaluated the plain way.
class Reference {
 public:
  explicit Reference(const std::vector<filtertype::Match>& ms) : matches_(ms) {}

  Response RunIn(const packet::Parsed& p) {
    const size_t n = p.Buffer().size();
    if (n == 0) return Response::kAccept;
    const Addr& src = p.Src.addr();
    const Addr& dst = p.Dst.addr();
    if (n < 20 || p.IPProto == ipproto::kUnknown || dst.IsMulticast()) return Response::kDrop;
    if (dst.IsLinkLocalUnicast() && dst != filter::CloudMetadataAddr()) return Response::kDrop;
    if (p.IPProto == ipproto::kFragment) return Response::kAccept;
    bool local = false;
    for (const Prefix& l : kLocal) local = local || l.Contains(dst);
    if (!local) return Response::kDrop;
    const uint8_t proto = p.IPProto;
    if ((p.IPVersion == 4 && proto == 1) || (p.IPVersion == 6 && proto == 58)) {
      if (p.IsEchoResponse() || p.IsError()) return Response::kAccept;
      for (const auto& m : matches_) {
        if (!SrcIn(m, src, false)) continue;
        for (const auto& d : m.Dsts) {
          if (d.Net.Contains(dst)) return Response::kAccept;
        }
      }
      // A capability holder may ping any destination of its family's rules.
      for (const auto& m : matches_) {
        bool family = false;
        for (const auto& d : m.Dsts) family = family || d.Net.addr().Is4() == dst.Is4();
        for (const auto& c : m.SrcCaps) {
          if (family && HasCap(src, c)) return Response::kAccept;
        }
      }
      return Response::kDrop;
    }
    if (proto == 6 && !p.IsTCPSyn()) return Response::kAccept;
    if (proto == 99) return Response::kAccept;
    if (proto == 17 || proto == 132) {
      std::lock_guard<std::mutex> lock(mu_);
      if (flows_.count(Key(proto, p.Src, p.Dst))) return Response::kAccept;
    }
    const bool portless = proto != 6 && proto != 17 && proto != 132;
    for (const auto& m : matches_) {
      bool has_proto = false;
      for (ipproto::Proto x : m.IPProto) has_proto = has_proto || x == p.IPProto;
      if (!has_proto || !SrcIn(m, src, !portless)) continue;
      for (const auto& d : m.Dsts) {
        const bool ports = portless ? (d.Ports.First == 0 && d.Ports.Last == 65535)
                                    : (d.Ports.First <= p.Dst.port() && p.Dst.port() <= d.Ports.Last);
        if (ports && d.Net.Contains(dst)) return Response::kAccept;
      }
    }
    return Response::kDrop;
  }

  Response RunOut(const packet::Parsed& p) {
    if (p.Buffer().size() >= 20 && (p.IPProto == 17 || p.IPProto == 132)) {
      std::lock_guard<std::mutex> lock(mu_);
      flows_[Key(p.IPProto, p.Dst, p.Src)] = true;
    }
    return Response::kAccept;
  }

 private:
  using FlowKey = std::tuple<uint8_t, AddrPort, AddrPort>;
  static FlowKey Key(uint8_t proto, const AddrPort& a, const AddrPort& b) { return {proto, a, b}; }

  static bool SrcIn(const filtertype::Match& m, const Addr& src, bool caps) {
    for (const Prefix& s : m.Srcs) {
      if (s.Contains(src)) return true;
    }
    if (!caps) return false;
    for (const auto& c : m.SrcCaps) {
      if (HasCap(src, c)) return true;
    }
    return false;
  }

  std::vector<filtertype::Match> matches_;
  std::mutex mu_;
  std::map<FlowKey, bool> flows_;
};

struct Work {
  bool out;
  std::unique_ptr<TestPacket> pkt;
};

std::vector<Work> Mix(std::mt19937& rng, const std::vector<filtertype::Match>& matches) {
  std::vector<Work> mix;
  auto add = [&](bool out, PacketSpec s) { mix.push_back({out, std::make_unique<TestPacket>(s)}); };
  auto syn = [](Addr src, Addr dst, uint16_t port) {
    PacketSpec s{ipproto::kTCP, AddrPort(src, 40000), AddrPort(dst, port)};
    s.tcp_flags = packet::kTCPSyn;
    return s;
  };
  for (int i = 0; i < 4096; ++i) {
    const uint32_t peer = rng() % 300;
    const bool v6 = rng() % 2;
    const Addr self = v6 ? kSelf6 : kSelf4;
    const Addr src = v6 ? Peer6(peer) : Peer4(peer);
    const uint16_t client_port = uint16_t(20000 + rng() % 200);
    switch (rng() % 10) {
      case 0: case 1: {  // SYN that a rule admits: its first source to its first destination
        const filtertype::Match& m = matches[rng() % matches.size()];
        if (m.Srcs.empty() || m.Dsts.empty() || m.IPProto.Len() == 0 || m.IPProto.At(0) != ipproto::kTCP) {
          add(false, syn(src, self, uint16_t(1 + rng() % 30000)));  // and rarely matches
          break;
        }
        const filtertype::NetPortRange& d = m.Dsts[0];
        for (const Prefix& p : m.Srcs) {
          if (p.addr().Is4() == d.Net.addr().Is4()) {
            add(false, syn(p.addr(), d.Net.addr(), d.Ports.First));
            break;
          }
        }
        break;
      }
      case 2:  // SYN from a stranger
        add(false, syn(v6 ? Peer6(900000 + peer) : Peer4(900000 + peer), self, 22));
        break;
      case 3: case 4: case 5: {  // a UDP flow this node opened, and its reply
        PacketSpec out{ipproto::kUDP, AddrPort(self, client_port), AddrPort(src, 53)};
        add(true, out);
        add(false, PacketSpec{ipproto::kUDP, AddrPort(src, 53), AddrPort(self, client_port)});
        break;
      }
      case 6: {  // ICMP: echo replies and requests
        PacketSpec s{v6 ? ipproto::kICMPv6 : ipproto::kICMPv4, AddrPort(src, 0), AddrPort(self, 0)};
        s.icmp_type = rng() % 2 ? (v6 ? 129 : 0) : (v6 ? 128 : 8);
        add(false, s);
        break;
      }
      case 7: {  // an open connection's segment
        PacketSpec s = syn(src, self, 443);
        s.tcp_flags = packet::kTCPAck;
        add(false, s);
        break;
      }
      case 8:  // other protocols
        add(false, PacketSpec{rng() % 2 ? ipproto::kGRE : ipproto::kQVMP, AddrPort(src, 0), AddrPort(self, 0)});
        break;
      case 9:  // into a subnet route
        add(false, syn(v6 ? Peer6(peer << 8 | 5) : Peer4(peer << 8 | 5),
                       v6 ? netip::MustParseAddr("fd00:1::" + std::to_string(peer) + ":9")
                          : Addr::From4({10, 1, uint8_t(peer), 9}),
                       uint16_t(rng() % 2 ? 80 : 8080)));
        break;
    }
  }
  return mix;
}

struct Setup {
  std::vector<filtertype::Match> matches;
  std::shared_ptr<const filter::Filter> filter;
  std::unique_ptr<Reference> reference;
  std::vector<Work> mix;
};

Setup& Shared() {
  static Setup* const s = [] {
    auto* s = new Setup;
    std::mt19937 rng(42);
    auto [matches, err] = filter::MatchesFromFilterRules(Rules(rng));
    if (err) {
      std::fprintf(stderr, "rules: %s\n", err.Message().c_str());
      std::exit(1);
    }
    s->matches = matches;
    prefixtable::IPSet::Builder local;
    for (const Prefix& p : kLocal) local.AddPrefix(p);
    s->filter = filter::Filter::New(matches, HasCap, std::move(local).Build(), std::nullopt, nullptr, logger::Discard);
    s->reference = std::make_unique<Reference>(matches);
    s->mix = Mix(rng, matches);
    int accepted = 0;
    for (const Work& w : s->mix) {
      const Response got = w.out ? s->filter->RunOut(w.pkt->parsed, 0).first : s->filter->RunIn(w.pkt->parsed, 0);
      const Response want = w.out ? s->reference->RunOut(w.pkt->parsed) : s->reference->RunIn(w.pkt->parsed);
      if (got != want) {
        std::fprintf(stderr, "verdicts differ for %s %s: filter %s, reference %s\n", w.out ? "out" : "in",
                     w.pkt->parsed.String().c_str(), std::string(filter::String(got)).c_str(),
                     std::string(filter::String(want)).c_str());
        std::exit(1);
      }
      accepted += got == Response::kAccept;
    }
    std::printf("%zu packets, %d accepted, verdicts agree\n", s->mix.size(), accepted);
    return s;
  }();
  return *s;
}

void BM_Filter(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    for (const Work& w : s.mix) {
      if (w.out) {
        benchmark::DoNotOptimize(s.filter->RunOut(w.pkt->parsed, 0));
      } else {
        benchmark::DoNotOptimize(s.filter->RunIn(w.pkt->parsed, 0));
      }
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * s.mix.size()));
}
BENCHMARK(BM_Filter);

void BM_Reference(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    for (const Work& w : s.mix) {
      benchmark::DoNotOptimize(w.out ? s.reference->RunOut(w.pkt->parsed) : s.reference->RunIn(w.pkt->parsed));
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * s.mix.size()));
}
BENCHMARK(BM_Reference);

}  // namespace

int main(int argc, char** argv) {
  // Time per packet of the reference over the filter's: the filter's rate
  // over the reference's.
  return halvern::bench::RunAndPrintRatio(argc, argv, "BM_Reference", "BM_Filter");
}
