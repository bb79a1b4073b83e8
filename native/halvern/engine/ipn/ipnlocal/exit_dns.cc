// DNS through an exit node, ZividEZU's zones, and via targets.
#include <array>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/dns_config.h"
#include "ipn/ipnlocal/peer_api.h"
#include "net/qvaddr/qvaddr.h"
#include "util/clientmetric/clientmetric.h"
#include "util/dnsname/dnsname.h"

namespace halvern::ipnlocal {
namespace {

constexpr int kCapVersionDNSProxy = 26;

const netip::Addr& broadcastV4() {
  static const netip::Addr a = netip::MustParseAddr("255.255.255.255");
  return a;
}

// Targets the knob cannot open: the host's own loopback services, the
// unspecified and broadcast addresses, and the mesh.
const std::array<netip::Prefix, 4>& neverForwarded() {
  static const std::array<netip::Prefix, 4> p = {netip::MustParsePrefix("127.0.0.0/8"),
                                                 netip::MustParsePrefix("0.0.0.0/32"),
                                                 netip::MustParsePrefix("255.255.255.255/32"), qvaddr::CGNATRange()};
  return p;
}

bool overlapsNeverForwarded(const std::vector<netip::Prefix>& prefixes) {
  for (const netip::Prefix& p : prefixes) {
    for (const netip::Prefix& n : neverForwarded()) {
      if (p.Overlaps(n)) return true;
    }
  }
  return false;
}

// "a-b" with both ends parsing and a valid range; otherwise nullopt.
std::optional<prefixtable::IPRange> parseRange(std::string_view item) {
  const size_t dash = item.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  Result<netip::Addr> from = netip::ParseAddr(item.substr(0, dash));
  Result<netip::Addr> to = netip::ParseAddr(item.substr(dash + 1));
  if (!from.ok() || !to.ok()) return std::nullopt;
  prefixtable::IPRange r(*from, *to);
  if (!r.IsValid()) return std::nullopt;
  return r;
}

}  // namespace

bool peerCanProxyDNS(const corvcfg::NodeView& peer) {
  if (!peer.Valid()) return false;
  if (peer->Cap.value() >= kCapVersionDNSProxy) return true;
  if (!peer->Hostinfo.Valid() || !peer->Hostinfo->Services) return false;
  for (const corvcfg::Service& s : *peer->Hostinfo->Services) {
    if (s.Proto == corvcfg::ServiceProto("peerapi-dns-proxy") && s.Port != 0) return true;
  }
  return false;
}

std::pair<std::string, bool> exitNodeCanProxyDNS(const netmap::NetworkMap* nm, const peerTable& peers,
                                                 const corvcfg::StableNodeID& exit_node) {
  if (exit_node.empty()) return {"", false};
  for (const auto& [id, peer] : peers) {
    if (!peer.Valid() || peer->StableID != exit_node || !peerCanProxyDNS(peer)) continue;
    // Without a reachable peer API the URL would have no host at all.
    const std::string base = peerAPIBase(nm, peer);
    if (base.empty()) continue;
    return {base + "/dns-query", true};
  }
  return {"", false};
}

std::pair<dns::ResolverList, bool> wireguardExitNodeDNSResolvers(const netmap::NetworkMap* nm,
                                                                 const peerTable& peers,
                                                                 const corvcfg::StableNodeID& exit_node) {
  (void)nm;
  if (exit_node.empty()) return {std::nullopt, false};
  for (const auto& [id, peer] : peers) {
    if (!peer.Valid() || peer->StableID != exit_node) continue;
    if (!peer->IsWireGuardOnly || !peer->ExitNodeDNSResolvers || peer->ExitNodeDNSResolvers->empty()) {
      return {std::nullopt, false};
    }
    // Lists and references hold their values, so this copy is deep.
    dns::ResolverList out = peer->ExitNodeDNSResolvers;
    return {std::move(out), true};
  }
  return {std::nullopt, false};
}

bool allowExitNodeDNSProxyToServeName(const netmap::NetworkMap* nm, std::string_view name) {
  if (nm == nullptr) return false;
  const std::string lower = ascii::Lower(name);
  if (!nm->DNS.ExitNodeFilteredSet) return true;
  for (const std::string& entry : *nm->DNS.ExitNodeFilteredSet) {
    if (entry.empty()) continue;
    if (entry[0] == '.' ? dnsname::HasSuffix(lower, entry) : lower == entry) return false;
  }
  return true;
}

std::vector<dnsname::FQDN> zividEZURootDomains(const netmap::NetworkMap* nm) {
  const std::string suffix = nm == nullptr ? "" : nm->ZividEZUSuffix();
  if (suffix.empty()) return {};
  Result<dnsname::FQDN> fqdn = dnsname::ToFQDN(suffix);
  if (!fqdn.ok()) return {};
  std::vector<dnsname::FQDN> out;
  out.reserve(66);
  out.push_back(*fqdn);
  out.emplace_back("0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.");
  for (int i = 64; i <= 127; i++) out.emplace_back(Sprintf("%d.100.in-addr.arpa.", i));
  return out;
}

bool viaTargetAllowedWith(const netip::Addr& ip, const std::optional<prefixtable::IPSet>& additions) {
  if (!ip.Is4()) return false;
  // Checked before the knob's set: listing loopback there would hand the
  // host's own services to every peer routing through the via prefix.
  if (ip.IsLoopback() || ip.IsUnspecified() || ip == broadcastV4() || qvaddr::IsCorvaneIP(ip)) return false;
  if (additions && additions->Contains(ip)) return true;
  return !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

bool viaTargetAllowed(const netip::Addr& ip) { return viaTargetAllowedWith(ip, viaTargetAdditions()); }

std::pair<std::optional<prefixtable::IPSet>, Error> generateViaTargetAdditions(std::string_view text) {
  text = ascii::TrimSpace(text);
  if (text.empty()) return {std::nullopt, Error()};
  const std::string_view knob = kViaAllowLocalKnob;
  prefixtable::IPSet::Builder b;
  std::vector<Error> errs;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = ascii::TrimSpace(text.substr(0, comma));
    if (!item.empty()) {
      if (std::optional<prefixtable::IPRange> r = parseRange(item)) {
        if (!r->From().Is4()) {
          errs.push_back(Errorf("rejecting %v range %v: not IPv4", knob, r->String()));
        } else if (overlapsNeverForwarded(r->Prefixes())) {
          errs.push_back(Errorf("rejecting %v %v %v: never forwarded", knob, "range", r->String()));
        } else {
          b.AddRange(*r);
        }
      } else if (Result<netip::Prefix> p = netip::ParsePrefix(item); p.ok()) {
        if (!p->addr().Is4()) {
          errs.push_back(Errorf("rejecting %v prefix %v: not IPv4", knob, *p));
        } else if (overlapsNeverForwarded({*p})) {
          errs.push_back(Errorf("rejecting %v %v %v: never forwarded", knob, "prefix", *p));
        } else {
          b.AddPrefix(*p);
        }
      } else if (Result<netip::Addr> a = netip::ParseAddr(item); a.ok()) {
        if (!a->Is4()) {
          errs.push_back(Errorf("rejecting %v address %v: not IPv4", knob, *a));
        } else if (overlapsNeverForwarded({netip::Prefix(*a, 32)})) {
          errs.push_back(Errorf("rejecting %v %v %v: never forwarded", knob, "address", *a));
        } else {
          b.AddPrefix(netip::Prefix(*a, 32));
        }
      } else {
        errs.push_back(Errorf("rejecting %v value %q: not a range, prefix, or address", knob, item));
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return {std::move(b).Build(), Error::Join(std::move(errs))};
}

const std::optional<prefixtable::IPSet>& viaTargetAdditions() {
  static const std::optional<prefixtable::IPSet> set = [] {
    auto [s, err] = generateViaTargetAdditions(envknob::String(std::string(kViaAllowLocalKnob)));
    if (err) logger::StdLog(err.Message());
    if (s) clientmetric::NewGauge("4via6_allow_local")->Set(1);
    return s;
  }();
  return set;
}

}  // namespace halvern::ipnlocal
