#include "wgengine/filter/rule_index.h"

namespace halvern::filter::internal {

RuleIndex::RuleIndex(const std::vector<filtertype::Match>& matches) {
  for (uint32_t i = 0; i < matches.size(); ++i) {
    const filtertype::Match& m = matches[i];
    for (const filtertype::NetPortRange& d : m.Dsts) {
      if (!d.Net.IsValid()) continue;
      // Addresses are compared in their 128-bit form, where IPv4 sits in
      // the low 32 bits behind the mapped prefix.
      const int bits = d.Net.addr().Is4() ? 96 + d.Net.bits() : d.Net.bits();
      const uint64_t mask_hi = bits >= 64 ? ~0ull : bits == 0 ? 0 : ~0ull << (64 - bits);
      const uint64_t mask_lo = bits <= 64 ? 0 : bits == 128 ? ~0ull : ~0ull << (128 - bits);
      const Entry e{d.Net.addr().hi() & mask_hi, d.Net.addr().lo() & mask_lo, mask_hi, mask_lo,
                    d.Ports.First, d.Ports.Last, i};
      for (ipproto::Proto p : m.IPProto) by_proto_[p].push_back(e);
    }
  }
}

}  // namespace halvern::filter::internal
