// Parses arbitrary source texts, and rules decoded from arbitrary JSON, the
// way the coordination server's packet filter is read: no crash, prefixes
// always valid and masked, one match per rule unless an obsolete field
// discards the lot, and a filter built from the result answers queries.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "corvcfg/filter.h"
#include "types/wire/codec.h"
#include "wgengine/filter/filter.h"
#include "wgengine/filter/match.h"

namespace {

using namespace halvern;

void CheckPrefixes(const std::vector<netip::Prefix>& ps) {
  for (const netip::Prefix& p : ps) HV_CHECK(p.IsValid() && p == p.Masked() && p.addr().Zone().empty(), "bad prefix");
}

void FuzzText(std::string_view text) {
  auto set = filter::parseIPSet(text);
  if (!set.ok()) {
    HV_CHECK(!set.error().Message().empty(), "error without text");
    return;
  }
  CheckPrefixes(set->prefixes);
  // A range's prefixes come in address order.
  for (size_t i = 1; i < set->prefixes.size() && text != "*"; ++i) {
    HV_CHECK(set->prefixes[i - 1].addr() < set->prefixes[i].addr(), "range prefixes out of order");
  }
}

void FuzzRules(std::string_view json) {
  std::vector<corvcfg::FilterRule> rules;
  if (wire::Unmarshal(json, &rules)) return;
  auto [matches, err] = filter::MatchesFromFilterRules(rules);
  HV_CHECK(matches.size() == rules.size() || (matches.empty() && err), "one match per rule");
  for (const filtertype::Match& m : matches) {
    CheckPrefixes(m.Srcs);
    for (const auto& d : m.Dsts) CheckPrefixes({d.Net});
    (void)m.String();
  }
  prefixtable::IPSet::Builder local;
  local.AddPrefix(netip::MustParsePrefix("100.64.0.0/10"));
  auto f = filter::Filter::New(matches, nullptr, std::move(local).Build(), std::nullopt, nullptr, logger::Discard);
  const netip::Addr src = netip::MustParseAddr("100.64.0.2"), dst = netip::MustParseAddr("100.64.0.1");
  (void)f->CheckTCP(src, dst, 22);
  (void)f->Check(src, dst, 0, ipproto::kGRE);
  (void)f->CapsWithValues(src, dst);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    FuzzRules(rest);
  } else {
    FuzzText(rest);
  }
  return 0;
}
