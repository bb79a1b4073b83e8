// File: types/preftype/preftype.h
//
// Small preference types with text forms of their own.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "types/wire/codec.h"

namespace halvern::preftype {

namespace internal {
struct NetfilterModeTag {
  static constexpr std::string_view kTypeName = "preftype.NetfilterMode";
  static std::string Format(int v);
};
}  // namespace internal

// How much the node manages the host firewall. JSON: the number; text:
// "off", "nodivert", "on", "???" for other values.
using NetfilterMode = wire::Int<internal::NetfilterModeTag, int>;

inline constexpr NetfilterMode NetfilterOff{0};
inline constexpr NetfilterMode NetfilterNoDivert{1};
inline constexpr NetfilterMode NetfilterOn{2};

// "off", "nodivert" or "on", exactly; anything else fails with "unknown
// netfilter mode %q".
Result<NetfilterMode> ParseNetfilterMode(std::string_view s);

}  // namespace halvern::preftype
