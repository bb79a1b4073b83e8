/*
 * Turns each filter rule into a match, filling in protocols, sources, destinations and capability
 * grants in that order. parseIPSet reads the text of both sources and destinations, while
 * MatchesFromFilterRules decides what a failure costs: an obsolete field ends the conversion with
 * no matches, and bad text loses only its own entry. A rule whose entries all fail still yields a
 * match, so as long as matches are returned, index i is rule i.
 */
#include "wgengine/filter/match.h"

#include <memory>
#include <string>

#include "base/sprintf.h"
#include "net/ipset/ipset.h"
#include "platform/prefixtable/ip_range.h"

namespace halvern::filter {
namespace {

// Shared by every rule that names no protocol.
const views::Slice<ipproto::Proto>& DefaultProtos() {
  static const views::Slice<ipproto::Proto> kProtos(std::make_shared<const std::vector<ipproto::Proto>>(
      std::vector<ipproto::Proto>{ipproto::kTCP, ipproto::kUDP, ipproto::kICMPv4, ipproto::kICMPv6}));
  return kProtos;
}

Result<IPSetText> ParseRange(std::string_view text, size_t dash) {
  auto first = netip::ParseAddr(text.substr(0, dash));
  if (!first.ok()) return first.error();
  auto last = netip::ParseAddr(text.substr(dash + 1));
  if (!last.ok()) return last.error();
  const prefixtable::IPRange range(*first, *last);
  if (!range.IsValid()) return Errorf("invalid IP range %q", text);
  return IPSetText{range.Prefixes(), {}};
}

const Error& SrcBitsError() {
  static const Error& kErr = *new Error(Error::New("unexpected SrcBits; control plane should not send this to this client version"));
  return kErr;
}

const Error& DstBitsError() {
  static const Error& kErr = *new Error(Error::New("unexpected DstBits; control plane should not send this to this client version"));
  return kErr;
}

views::Slice<ipproto::Proto> ProtosOf(const corvcfg::FilterRule& rule) {
  if (rule.IPProto->empty()) return DefaultProtos();
  auto protos = std::make_shared<std::vector<ipproto::Proto>>();
  for (int p : *rule.IPProto) {
    // Numbers outside a byte are dropped, not replaced by the defaults: [6,300,-1] leaves TCP, and
    // [300] leaves an empty list, which matches no protocol.
    if (p >= 0 && p <= 255) protos->push_back(ipproto::Proto(static_cast<uint8_t>(p)));
  }
  return views::Slice<ipproto::Proto>(std::move(protos));
}

}  // namespace

Result<IPSetText> parseIPSet(std::string_view text) {
  if (text == "*") {
    return IPSetText{{netip::Prefix(netip::Addr::IPv4Unspecified(), 0), netip::Prefix(netip::Addr::IPv6Unspecified(), 0)},
                     {}};
  }
  // A bare "cap:" passes too and gives an empty name with no prefixes, which the caller ignores
  // without an error.
  if (text.size() > 3 && text.starts_with("cap:")) return IPSetText{{}, corvcfg::nodecap::Cap(text.substr(4))};
  if (text.find('/') == std::string_view::npos) {
    const size_t dash = text.find('-');
    if (dash != std::string_view::npos && text.find('-', dash + 1) == std::string_view::npos) {
      return ParseRange(text, dash);
    }
    auto addr = netip::ParseAddr(text);
    if (!addr.ok()) return Errorf("invalid IP address %q", text);
    return IPSetText{{netip::Prefix(*addr, addr->BitLen())}, {}};
  }
  auto prefix = netip::ParsePrefix(text);
  if (!prefix.ok()) return prefix.error();
  if (*prefix != prefix->Masked()) return Errorf("%v contains non-network bits set", *prefix);
  return IPSetText{{*prefix}, {}};
}

std::pair<std::vector<filtertype::Match>, Error> MatchesFromFilterRules(const std::vector<corvcfg::FilterRule>& rules) {
  std::vector<filtertype::Match> out;
  out.reserve(rules.size());
  Error err;
  for (const corvcfg::FilterRule& rule : rules) {
    if (!rule.SrcBits->empty()) return {{}, SrcBitsError()};
    filtertype::Match m;
    m.IPProto = ProtosOf(rule);

    for (const std::string& text : *rule.SrcIPs) {
      auto set = parseIPSet(text);
      if (!set.ok()) {
        if (!err) err = set.error();
        continue;
      }
      m.Srcs.insert(m.Srcs.end(), set->prefixes.begin(), set->prefixes.end());
      if (!set->cap.empty()) m.SrcCaps.push_back(set->cap);
    }
    // Built once the sources are complete, from the prefixes alone; names in SrcCaps play no part
    // in it.
    m.SrcsContains = ipset::NewContainsIPFunc(m.Srcs);

    for (const corvcfg::NetPortRange& d : *rule.DstPorts) {
      if (d.Bits.has_value()) return {{}, DstBitsError()};
      auto set = parseIPSet(d.IP);
      if (!set.ok()) {
        if (!err) err = set.error();
        continue;
      }
      if (!set->cap.empty()) {
        err = Errorf("unexpected capability %q in DstPorts", set->cap.str());
        continue;
      }
      for (const netip::Prefix& p : set->prefixes) m.Dsts.push_back({p, d.Ports});
    }

    for (const corvcfg::CapGrant& grant : *rule.CapGrant) {
      for (const netip::Prefix& dst : *grant.Dsts) {
        // Each destination gets its own records, first Caps without values, then CapMap with them:
        // two destinations with caps a, b and a map entry c make six.
        for (const corvcfg::peercap::Cap& cap : *grant.Caps) m.Caps.push_back({dst, cap, {}});
        for (const auto& [cap, values] : *grant.CapMap) m.Caps.push_back({dst, cap, *values});
      }
    }
    out.push_back(std::move(m));
  }
  return {std::move(out), err};
}

}  // namespace halvern::filter
