// File: wgengine/filter/match.h
//
// Conversion of the coordination server's filter rules into match records.
// All parsing happens here, once per rule change, so that evaluating a packet
// is left with membership tests and integer comparisons.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "corvcfg/filter.h"
#include "corvcfg/ids.h"
#include "net/netip/netip.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace halvern::filter {

// One match per rule, in rule order, and an error. Only obsolete fields
// (SrcBits, DstPorts[].Bits) discard the whole result; any other bad text is
// skipped and the rest kept, and the error is then the last "unexpected
// capability" error if any, else the first parse error.
std::pair<std::vector<filtertype::Match>, Error> MatchesFromFilterRules(const std::vector<corvcfg::FilterRule>& rules);

// What one source or destination text stands for: prefixes, or a node
// capability name ("cap:<name>"; empty when the text names none).
struct IPSetText {
  std::vector<netip::Prefix> prefixes;
  corvcfg::nodecap::Cap cap;
};

// Parses "*", "cap:<name>", "<addr>-<addr>", "<addr>" or "<prefix>". Ranges
// become the fewest prefixes that cover them exactly; zones are dropped.
Result<IPSetText> parseIPSet(std::string_view text);

}  // namespace halvern::filter
