// File: wgengine/filter/filter.h
//
// `Filter`: decides, for every IP packet between this node and its peers,
// whether it passes.
//
//   auto f = filter::Filter::New(matches, cap_test, local_nets, log_ips, current, logf);
//   if (f->RunIn(parsed, filter::kRunLogDrop | filter::kRunLogAccept) != filter::Response::kAccept) drop();
//
// Inbound packets are evaluated against the match records; outbound packets
// are only checked for malformed or unroutable destinations and leave their
// UDP and SCTP flows in a 512-entry LRU cache, so that replies to flows this
// node opened pass without a rule. Cached flows have no time limit, and TCP
// segments other than a pure SYN pass without any rule: WireGuard has already
// authenticated the peer, and the rules only decide who may open a
// connection.
//
// A Filter is immutable once built and its hook lists are filled; the only
// mutable part is the flow cache, which is shared (with its lock) with every
// filter built with this one as predecessor, so open flows survive a rule
// change. RunIn, RunOut, Check and CapsWithValues may run concurrently; each
// packet takes the cache's lock once, around one lookup or one insertion.
// Nothing is formatted per packet unless a log line is actually written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvcfg/ids.h"
#include "net/netip/netip.h"
#include "net/packet/packet.h"
#include "platform/prefixtable/ip_set.h"
#include "types/ipproto/ipproto.h"
#include "types/logger/logger.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace halvern::filter {

enum class Response : int {
  kDrop = 0,
  // Returned only by the packet hooks of the TUN wrapper.
  kDropSilently = 1,
  kAccept = 2,
  // No rule has decided yet; never returned by RunIn or RunOut.
  kNoVerdict = 3,
};
// "Drop", "DropSilently", "Accept", "noVerdict"; "???" otherwise.
std::string_view String(Response r);
inline bool IsDrop(Response r) { return r == Response::kDrop || r == Response::kDropSilently; }

// What to log; a bit set.
using RunFlags = uint8_t;
inline constexpr RunFlags kRunLogDrop = 1;
inline constexpr RunFlags kRunLogAccept = 2;
inline constexpr RunFlags kRunHexdumpDrop = 4;
inline constexpr RunFlags kRunHexdumpAccept = 8;

// Whether to allow a packet (a copy), with a short reason.
using PacketMatch = std::function<std::pair<bool, std::string>(packet::Parsed)>;
// Whether the node owning an address holds a node capability.
using CapTestFunc = std::function<bool(const netip::Addr&, const corvcfg::nodecap::Cap&)>;
// A set of addresses; absent means the empty set.
using AddrSet = std::optional<prefixtable::IPSet>;

// The address the cloud metadata and DNS service answers on: the one
// link-local destination that is always allowed.
const netip::Addr& CloudMetadataAddr();

namespace internal {
struct FilterState;
class RuleIndex;
}  // namespace internal

class Filter {
 public:
  // local_nets: the destinations this node accepts inbound traffic for.
  // log_ips: the addresses whose packets may be logged (both ends must be in
  // it). prev: the filter this one replaces, whose flow cache it takes over.
  // cap_test may be empty.
  static std::shared_ptr<Filter> New(const std::vector<filtertype::Match>& matches, CapTestFunc cap_test,
                                     const AddrSet& local_nets, const AddrSet& log_ips,
                                     const std::shared_ptr<const Filter>& prev, logger::Logf logf);
  // Refuses every inbound packet.
  static std::shared_ptr<Filter> NewAllowNone(logger::Logf logf, const AddrSet& log_ips);
  // No rules at all; takes over the flows of prev only when prev is itself
  // shields-up, so it never inherits an ordinary filter's open flows.
  static std::shared_ptr<Filter> NewShieldsUpFilter(const AddrSet& local_nets, const AddrSet& log_ips,
                                                    const std::shared_ptr<const Filter>& prev, logger::Logf logf);

  ~Filter();

  // Accept or Drop for a packet from a peer.
  Response RunIn(const packet::Parsed& p, RunFlags flags) const;
  // Accept or Drop for a packet towards a peer, with a drop-reason label
  // ("too_short", "unknown_protocol", "multicast", "link_local_unicast";
  // empty unless dropped). Records accepted UDP and SCTP flows.
  std::pair<Response, std::string_view> RunOut(const packet::Parsed& p, RunFlags flags) const;
  // Lets replies to this outbound UDP or SCTP packet pass inbound.
  void UpdateOutboundFlowState(const packet::Parsed& p) const;

  // The verdict a pure SYN (for TCP) or a bare packet of proto from src to
  // dst:dst_port would get inbound. src must be valid.
  Response Check(const netip::Addr& src, const netip::Addr& dst, uint16_t dst_port, ipproto::Proto proto) const;
  Response CheckTCP(const netip::Addr& src, const netip::Addr& dst, uint16_t dst_port) const {
    return Check(src, dst, dst_port, ipproto::kTCP);
  }

  // The peer capabilities src holds towards dst, with their values in rule
  // order; nullopt when none.
  std::optional<corvcfg::PeerCapMap> CapsWithValues(const netip::Addr& src, const netip::Addr& dst) const;

  bool ShieldsUp() const { return shields_up_; }

  // Filled by the backend right after construction, never changed after.
  std::vector<PacketMatch> IngressAllowHooks;
  std::vector<PacketMatch> LinkLocalAllowHooks;

 private:
  enum class Dir { kIn, kOut };
  struct PreCheck;
  struct Family;

  Filter() = default;
  static std::shared_ptr<Filter> Build(const std::vector<filtertype::Match>& matches, CapTestFunc cap_test,
                                       const AddrSet& local_nets, const AddrSet& log_ips,
                                       std::shared_ptr<internal::FilterState> state, logger::Logf logf);

  PreCheck RunPreChecks(const packet::Parsed& p) const;
  bool LinkLocalAllowed(const packet::Parsed& p) const;
  std::pair<Response, std::string_view> RunInRules(const packet::Parsed& p, const Family& fam) const;
  bool SrcMatches(const filtertype::Match& m, const netip::Addr& src) const;
  bool MatchAddrsOnly(const std::vector<filtertype::Match>& ms, const netip::Addr& src, const netip::Addr& dst) const;
  bool FlowCached(const packet::Parsed& p) const;
  void Log(RunFlags flags, const packet::Parsed& p, Dir dir, Response r, std::string_view why) const;
  bool LogAllowed(const packet::Parsed& p) const;

  logger::Logf logf_;
  CapTestFunc src_ip_has_cap_;
  // Index 0: IPv4, 1: IPv6.
  std::unique_ptr<Family> fam_[2];
  std::shared_ptr<internal::FilterState> state_;
  bool shields_up_ = false;
};

}  // namespace halvern::filter
