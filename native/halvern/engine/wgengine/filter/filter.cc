/*
 * Turns match records into per-family rule tables and judges packets against them. Each packet
 * first goes through pre-checks common to both directions. What they leave open is accepted when
 * outbound, after its UDP or SCTP flow is noted; when inbound it goes to the rules of its IP
 * version, and then to the ingress hooks if no rule decides. The flow cache links the two
 * directions: the outbound path writes reversed tuples that the inbound path looks up. Filters
 * built from one another share that cache and its lock, while the rule tables belong to one filter
 * each.
 */
#include "wgengine/filter/filter.h"

#include <array>
#include <string>
#include <variant>

#include "base/check.h"
#include "base/mutex.h"
#include "net/flowtrack/flowtrack.h"
#include "net/ipset/ipset.h"
#include "wgengine/filter/log_buckets.h"
#include "wgengine/filter/rule_index.h"

namespace halvern::filter {

namespace internal {

// The flow cache, shared by a filter and its successors.
struct FilterState {
  // Held through a shared_ptr, so an older filter still in use records flows that its successor
  // sees at once. Every access to the cache takes this lock.
  Mutex mu;
  flowtrack::Cache<std::monostate> lru HV_GUARDED_BY(mu);
};

}  // namespace internal

namespace {

constexpr size_t kMaxFlows = 512;
// Length of an IPv4 header without options. Shorter packets are dropped, and Check sizes its dummy
// packet by it.
constexpr size_t kMinIPHeader = 20;

// "unknown-protocol-<n>" for every protocol number, formatted once.
std::string_view UnknownProtoText(ipproto::Proto proto) {
  // Never freed, so the views handed out stay valid for the life of the process. The array covers
  // 0 to 255 and the lookup has no range check.
  static const auto* const kTexts = [] {
    auto* t = new std::array<std::string, 256>;
    for (int i = 0; i < 256; ++i) (*t)[i] = "unknown-protocol-" + std::to_string(i);
    return t;
  }();
  return (*kTexts)[proto];
}

std::vector<netip::Prefix> OfFamily(const std::vector<netip::Prefix>& ps, bool is4) {
  std::vector<netip::Prefix> out;
  for (const netip::Prefix& p : ps) {
    if (p.addr().Is4() == is4) out.push_back(p);
  }
  return out;
}

// An absent set gives the same empty prefix list as a set without prefixes of this family.
ipset::ContainsIPFunc SetTest(const AddrSet& set, bool is4) {
  return ipset::NewContainsIPFunc(set ? OfFamily(set->Prefixes(), is4) : std::vector<netip::Prefix>{});
}

// The address rules of one family: sources and destinations of that family,
// protocols and source capabilities kept, grants left out.
std::vector<filtertype::Match> AddressRules(const std::vector<filtertype::Match>& matches, bool is4) {
  std::vector<filtertype::Match> out;
  for (const filtertype::Match& m : matches) {
    filtertype::Match r;
    r.IPProto = m.IPProto;
    r.Srcs = OfFamily(m.Srcs, is4);
    r.SrcCaps = m.SrcCaps;
    for (const filtertype::NetPortRange& d : m.Dsts) {
      if (d.Net.addr().Is4() == is4) r.Dsts.push_back(d);
    }
    if ((r.Srcs.empty() && r.SrcCaps.empty()) || r.Dsts.empty()) continue;
    r.SrcsContains = ipset::NewContainsIPFunc(r.Srcs);
    out.push_back(std::move(r));
  }
  return out;
}

// The capability grants of one family, with the sources of that family.
std::vector<filtertype::Match> CapRules(const std::vector<filtertype::Match>& matches, bool is4) {
  std::vector<filtertype::Match> out;
  for (const filtertype::Match& m : matches) {
    if (m.Caps.empty()) continue;
    filtertype::Match r;
    r.Srcs = OfFamily(m.Srcs, is4);
    if (r.Srcs.empty()) continue;
    r.Caps = m.Caps;
    r.SrcsContains = ipset::NewContainsIPFunc(r.Srcs);
    out.push_back(std::move(r));
  }
  return out;
}

bool IsFlowProto(ipproto::Proto p) { return p == ipproto::kUDP || p == ipproto::kSCTP; }

// Outbound drops that happen all the time and say nothing.
bool DropNotWorthLogging(const packet::Parsed& p) {
  // Consulted for outbound drops only; the same destinations inbound can still be logged.
  const netip::Addr& dst = p.Dst.addr();
  return dst.IsMulticast() || (dst.IsLinkLocalUnicast() && dst != CloudMetadataAddr()) ||
         p.IPProto == ipproto::kIGMP;
}

}  // namespace

// All that judging packets of one IP version needs. The numbers `index` passes to its callbacks
// are positions in `matches`, so that vector must not be reordered or changed once the index is
// built.
struct Filter::Family {
  ipset::ContainsIPFunc local;
  ipset::ContainsIPFunc log_ips;
  std::vector<filtertype::Match> matches;
  std::vector<filtertype::Match> caps;
  internal::RuleIndex index;
};

// The outcome of the checks shared by both directions. kNoVerdict: go on.
struct Filter::PreCheck {
  Response r = Response::kNoVerdict;
  std::string_view label;  // RunOut's drop reason
  std::string_view why;    // log text; empty: do not log
};

std::string_view String(Response r) {
  switch (r) {
    case Response::kDrop: return "Drop";
    case Response::kDropSilently: return "DropSilently";
    case Response::kAccept: return "Accept";
    case Response::kNoVerdict: return "noVerdict";
  }
  return "???";
}

const netip::Addr& CloudMetadataAddr() {
  static const netip::Addr kAddr = netip::Addr::From4({169, 254, 169, 254});
  return kAddr;
}

// Defined here because Family is only declared in the header, and unique_ptr needs the complete
// type to delete it.
Filter::~Filter() = default;

std::shared_ptr<Filter> Filter::Build(const std::vector<filtertype::Match>& matches, CapTestFunc cap_test,
                                      const AddrSet& local_nets, const AddrSet& log_ips,
                                      std::shared_ptr<internal::FilterState> state, logger::Logf logf) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Filter> f(new Filter());
  f->logf_ = std::move(logf);
  f->src_ip_has_cap_ = std::move(cap_test);
  for (int i = 0; i < 2; ++i) {
    const bool is4 = i == 0;
    auto fam = std::make_unique<Family>();
    fam->local = SetTest(local_nets, is4);
    fam->log_ips = SetTest(log_ips, is4);
    fam->matches = AddressRules(matches, is4);
    fam->caps = CapRules(matches, is4);
    // Must follow the assignment of `matches`, from which the index is built.
    fam->index = internal::RuleIndex(fam->matches);
    f->fam_[i] = std::move(fam);
  }
  // Only a fresh cache gets its size limit here; an inherited one keeps its limit and its flows.
  if (!state) {
    state = std::make_shared<internal::FilterState>();
    MutexLock lock(state->mu);
    state->lru.MaxEntries = kMaxFlows;
  }
  f->state_ = std::move(state);
  return f;
}

std::shared_ptr<Filter> Filter::New(const std::vector<filtertype::Match>& matches, CapTestFunc cap_test,
                                    const AddrSet& local_nets, const AddrSet& log_ips,
                                    const std::shared_ptr<const Filter>& prev, logger::Logf logf) {
  return Build(matches, std::move(cap_test), local_nets, log_ips, prev ? prev->state_ : nullptr, std::move(logf));
}

std::shared_ptr<Filter> Filter::NewAllowNone(logger::Logf logf, const AddrSet& log_ips) {
  // Without local nets, every packet that reaches the rules ends at "destination not allowed".
  return New({}, nullptr, std::nullopt, log_ips, nullptr, std::move(logf));
}

std::shared_ptr<Filter> Filter::NewShieldsUpFilter(const AddrSet& local_nets, const AddrSet& log_ips,
                                                   const std::shared_ptr<const Filter>& prev, logger::Logf logf) {
  // The local nets are kept, so replies to cached flows, TCP segments other than a pure SYN and
  // ICMP replies still get through; a new inbound connection finds no rule.
  auto f = New({}, nullptr, local_nets, log_ips, prev && prev->shields_up_ ? prev : nullptr, std::move(logf));
  f->shields_up_ = true;
  return f;
}

// Hooks take the packet by value, so each call copies it. The pre-checks come here only for
// link-local destinations, which spares other traffic that cost.
bool Filter::LinkLocalAllowed(const packet::Parsed& p) const {
  if (p.Dst.addr() == CloudMetadataAddr()) return true;
  for (const PacketMatch& hook : LinkLocalAllowHooks) {
    if (hook(p).first) return true;
  }
  return false;
}

// The order matters. Fragments are accepted last, so one sent to a multicast or disallowed
// link-local address is still dropped. An empty packet is accepted with no log text, before any
// field is read.
Filter::PreCheck Filter::RunPreChecks(const packet::Parsed& p) const {
  const size_t n = p.Buffer().size();
  if (n == 0) return {Response::kAccept, "", ""};
  if (n < kMinIPHeader) return {Response::kDrop, "too_short", "too short"};
  if (p.IPProto == ipproto::kUnknown) return {Response::kDrop, "unknown_protocol", "unknown proto"};
  const netip::Addr& dst = p.Dst.addr();
  if (dst.IsMulticast()) return {Response::kDrop, "multicast", "multicast"};
  if (dst.IsLinkLocalUnicast() && !LinkLocalAllowed(p)) {
    return {Response::kDrop, "link_local_unicast", "link-local-unicast"};
  }
  if (p.IPProto == ipproto::kFragment) return {Response::kAccept, "", "fragment"};
  return {};
}

// Addresses are tested first, so the capability callback runs only when they fail. Without a
// callback, source capabilities match nothing.
bool Filter::SrcMatches(const filtertype::Match& m, const netip::Addr& src) const {
  if (m.SrcsContains(src)) return true;
  if (!src_ip_has_cap_) return false;
  for (const corvcfg::nodecap::Cap& cap : m.SrcCaps) {
    if (src_ip_has_cap_(src, cap)) return true;
  }
  return false;
}

// Used for ICMP, which has no ports. The protocols and port ranges of the rules are ignored, so a
// rule for TCP port 22 also lets its sources ping its destinations.
bool Filter::MatchAddrsOnly(const std::vector<filtertype::Match>& ms, const netip::Addr& src,
                            const netip::Addr& dst) const {
  for (const filtertype::Match& m : ms) {
    if (!m.SrcsContains(src)) continue;
    for (const filtertype::NetPortRange& d : m.Dsts) {
      if (d.Net.Contains(dst)) return true;
    }
  }
  if (!src_ip_has_cap_) return false;
  for (const filtertype::Match& m : ms) {
    for (const corvcfg::nodecap::Cap& cap : m.SrcCaps) {
      if (src_ip_has_cap_(src, cap)) return true;
    }
  }
  return false;
}

bool Filter::FlowCached(const packet::Parsed& p) const {
  const flowtrack::Tuple t = flowtrack::MakeTuple(p.IPProto, p.Src, p.Dst);
  MutexLock lock(state_->mu);
  return state_->lru.Get(t).second;
}

void Filter::UpdateOutboundFlowState(const packet::Parsed& p) const {
  if (!IsFlowProto(p.IPProto)) return;
  // Keyed as the reply will arrive.
  const flowtrack::Tuple t = flowtrack::MakeTuple(p.IPProto, p.Dst, p.Src);
  MutexLock lock(state_->mu);
  state_->lru.Add(t, {});
}

std::pair<Response, std::string_view> Filter::RunInRules(const packet::Parsed& p, const Family& fam) const {
  const netip::Addr& src = p.Src.addr();
  const netip::Addr& dst = p.Dst.addr();
  // Comes before the flow cache and the shortcuts below, so not even a cached flow reaches an
  // address outside the local nets.
  if (!fam.local(dst)) return {Response::kNoVerdict, "destination not allowed"};

  constexpr std::string_view kNoRules = "no rules matched";
  auto full_match = [&] {
    return fam.index.Any(p.IPProto, dst, p.Dst.port(), false,
                         [&](uint32_t i) { return SrcMatches(fam.matches[i], src); });
  };
  // ICMP counts as such only in its own IP version; ICMPv4 inside an IPv6 packet falls to the
  // default case.
  const ipproto::Proto own_icmp = p.IPVersion == 4 ? ipproto::kICMPv4 : ipproto::kICMPv6;
  if (p.IPProto == own_icmp) {
    if (p.IsEchoResponse() || p.IsError()) return {Response::kAccept, "icmp response ok"};
    if (MatchAddrsOnly(fam.matches, src, dst)) return {Response::kAccept, "icmp ok"};
    return {Response::kNoVerdict, kNoRules};
  }
  switch (p.IPProto) {
    case ipproto::kTCP:
      // WireGuard has authenticated the peer; the rules decide only who may
      // open a connection.
      if (!p.IsTCPSyn()) return {Response::kAccept, "tcp non-syn"};
      if (full_match()) return {Response::kAccept, "tcp ok"};
      return {Response::kNoVerdict, kNoRules};
    case ipproto::kUDP:
    case ipproto::kSCTP:
      if (FlowCached(p)) return {Response::kAccept, "cached"};
      if (full_match()) return {Response::kAccept, "ok"};
      return {Response::kNoVerdict, kNoRules};
    case ipproto::kQVMP: return {Response::kAccept, "qvmp ok"};
    default:
      // Other protocols are looked up with port 0, and only source addresses count: a rule that
      // names its sources by capability alone does not admit them.
      if (fam.index.Any(p.IPProto, dst, 0, true, [&](uint32_t i) { return fam.matches[i].SrcsContains(src); })) {
        return {Response::kAccept, "other-portless ok"};
      }
      return {Response::kNoVerdict, UnknownProtoText(p.IPProto)};
  }
}

Response Filter::RunIn(const packet::Parsed& p, RunFlags flags) const {
  const PreCheck pre = RunPreChecks(p);
  if (pre.r != Response::kNoVerdict) {
    if (!pre.why.empty()) Log(flags, p, Dir::kIn, pre.r, pre.why);
    return pre.r;
  }
  if (p.IPVersion != 4 && p.IPVersion != 6) {
    Log(flags, p, Dir::kIn, Response::kDrop, "not-ip");
    return Response::kDrop;
  }
  auto [r, why] = RunInRules(p, *fam_[p.IPVersion == 4 ? 0 : 1]);
  // Declared outside the loop because `why` may end up viewing it, and the log call below still
  // reads it.
  std::string hook_reason;
  if (r == Response::kNoVerdict) {
    r = Response::kDrop;
    // Hooks can only widen what the rules allow: they see packets without a verdict, never those
    // the pre-checks dropped. The first hook to allow wins; if none does, the drop is logged with
    // the reason from the rules.
    for (const PacketMatch& hook : IngressAllowHooks) {
      auto [ok, reason] = hook(p);
      if (ok) {
        r = Response::kAccept;
        hook_reason = std::move(reason);
        why = hook_reason;
        break;
      }
    }
  }
  Log(flags, p, Dir::kIn, r, why);
  return r;
}

std::pair<Response, std::string_view> Filter::RunOut(const packet::Parsed& p, RunFlags flags) const {
  const PreCheck pre = RunPreChecks(p);
  if (pre.r != Response::kNoVerdict) {
    if (!pre.why.empty()) Log(flags, p, Dir::kOut, pre.r, pre.why);
    return {pre.r, pre.label};
  }
  // Runs after the pre-checks, so a dropped packet leaves no flow that would let an answer in.
  UpdateOutboundFlowState(p);
  Log(flags, p, Dir::kOut, Response::kAccept, "ok out");
  return {Response::kAccept, ""};
}

// Sends a made-up packet through RunIn, so hooks and cached flows count as for real traffic. Flags
// of 0 keep it out of the log.
Response Filter::Check(const netip::Addr& src, const netip::Addr& dst, uint16_t dst_port,
                       ipproto::Proto proto) const {
  // Long enough to pass the length check; the fields are set below.
  std::array<uint8_t, kMinIPHeader> dummy;
  dummy.fill(0xFF);
  packet::Parsed p;
  p.Decode(dummy);
  if (src.Is4() && dst.Is6()) return Response::kDrop;
  HV_CHECK(src.IsValid(), "unreachable");
  p.IPVersion = src.Is4() ? 4 : 6;
  p.Src = netip::AddrPort(src, 0);
  p.Dst = netip::AddrPort(dst, dst_port);
  p.IPProto = proto;
  // Without the SYN flag the packet would pass as part of an open connection, and no rule would be
  // asked.
  if (proto == ipproto::kTCP) p.TCPFlags = packet::kTCPSyn;
  return RunIn(p, 0);
}

std::optional<corvcfg::PeerCapMap> Filter::CapsWithValues(const netip::Addr& src, const netip::Addr& dst) const {
  if (!src.IsValid()) return std::nullopt;
  corvcfg::PeerCapMap out;
  for (const filtertype::Match& m : fam_[src.Is4() ? 0 : 1]->caps) {
    if (!m.SrcsContains(src)) continue;
    for (const filtertype::CapMatch& cm : m.Caps) {
      if (cm.Cap.empty() || !cm.Dst.Contains(dst)) continue;
      // Grants of the same capability are merged: values [a] from one rule and [a, b] from a later
      // one give [a, a, b], duplicates included.
      auto [it, added] = out.try_emplace(cm.Cap, cm.Values);
      if (!added) it->second->insert(it->second->end(), cm.Values.begin(), cm.Values.end());
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool Filter::LogAllowed(const packet::Parsed& p) const {
  if (p.IPVersion != 4 && p.IPVersion != 6) return false;
  const Family& fam = *fam_[p.IPVersion == 4 ? 0 : 1];
  return fam.log_ips(p.Src.addr()) && fam.log_ips(p.Dst.addr());
}

void Filter::Log(RunFlags flags, const packet::Parsed& p, Dir dir, Response r, std::string_view why) const {
  // The cheap tests come first, so a line that would not be written anyway does not draw on the
  // rate limit. A hexdump flag adds to a log line but does not cause one: flags 1 + 4 = 5 log
  // drops with a dump, 4 alone logs nothing.
  if (flags == 0 || !LogAllowed(p)) return;
  std::string_view verdict;
  bool hexdump = false;
  if (r == Response::kDrop) {
    if (dir == Dir::kOut && DropNotWorthLogging(p)) return;
    if (!(flags & kRunLogDrop) || !CurrentLogBuckets().drop.Allow()) return;
    verdict = "Drop";
    hexdump = flags & kRunHexdumpDrop;
  } else if (r == Response::kAccept) {
    if (!(flags & kRunLogAccept) || !CurrentLogBuckets().accept.Allow()) return;
    verdict = "[v1] Accept";
    hexdump = flags & kRunHexdumpAccept;
  } else {
    return;
  }
  const std::string dump = hexdump ? packet::Hexdump(p.Buffer()) + "\n" : std::string();
  logf_("%s: %s %d %s\n%s", verdict, p.String(), static_cast<int>(p.Buffer().size()), why, dump);
}

}  // namespace halvern::filter
