/*
 * Loads a list through one Builder batch, where duplicates collapse and invalid prefixes drop out,
 * and lists members by walking the table.
 */
#include "platform/prefixtable/prefix_set.h"

namespace halvern::prefixtable {

PrefixSet::PrefixSet(const std::vector<netip::Prefix>& prefixes) {
  Builder b;
  for (const auto& p : prefixes) b.Insert(p);
  *this = b.Build();
}

std::vector<netip::Prefix> PrefixSet::Prefixes() const {
  std::vector<netip::Prefix> out;
  out.reserve(t_.Size());
  t_.ForEach([&](const netip::Prefix& p, Member) { out.push_back(p); });
  return out;
}

}  // namespace halvern::prefixtable
