// File: types/ipproto/ipproto.h
//
// IP protocol numbers and their names.
//
//   ipproto::Proto p = ipproto::kTCP;
//   p.String()   // "TCP"
//   uint8_t(p)   // 6
//
// Text form: the preferred name ("tcp", "ipv6-icmp") or the decimal number.
// Reading accepts the number, a preferred name or an alias ("icmpv6",
// "qvmp"), without regard to case. JSON: written as a number; read from a
// number or a string holding the text form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace halvern::ipproto {

// An IP protocol number (the IPv4 protocol field, the IPv6 next header).
class Proto {
 public:
  static constexpr std::string_view kTypeName = "ipproto.Proto";

  constexpr Proto() = default;
  constexpr Proto(uint8_t v) : v_(v) {}  // NOLINT(implicit): protocol numbers are plain bytes on the wire
  constexpr operator uint8_t() const { return v_; }

  // "TCP", "ICMPv4", ...; "IPProto-<n>" for numbers without a name.
  std::string String() const;

  // The preferred name, else the decimal number.
  std::string MarshalText() const;
  void AppendText(std::string& out) const { out += MarshalText(); }
  // Empty text: 0. A number 0-255, or an accepted name in any case; anything
  // else fails with "proto name %q not known; use protocol number 0-255" (a
  // user-visible error) and leaves the value unchanged.
  Error UnmarshalText(std::string_view text);
  // Always the decimal number.
  Result<std::string> MarshalJSON() const { return std::to_string(v_); }
  // Empty input: 0; a JSON string has its quotes removed; the rest is read
  // by UnmarshalText. null leaves the value unchanged.
  Error UnmarshalJSON(std::string_view raw);

 private:
  uint8_t v_ = 0;
};

// 0 is also what the packet decoder reports for packets it cannot classify.
inline constexpr Proto kUnknown{0};
inline constexpr Proto kICMPv4{1};
inline constexpr Proto kIGMP{2};
inline constexpr Proto kTCP{6};
inline constexpr Proto kUDP{17};
inline constexpr Proto kDCCP{33};
inline constexpr Proto kGRE{47};
inline constexpr Proto kICMPv6{58};
// The engine's in-band message protocol.
inline constexpr Proto kQVMP{99};
inline constexpr Proto kSCTP{132};
// Not a real protocol here: the decoder's marker for a non-first fragment.
inline constexpr Proto kFragment{255};

}  // namespace halvern::ipproto
