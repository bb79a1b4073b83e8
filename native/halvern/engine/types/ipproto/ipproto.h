// File: types/ipproto/ipproto.h
//
// IP protocol numbers and their names.
//
//   ipproto::Proto p = ipproto::kTCP;
//   p.String()   // "TCP"
//   uint8_t(p)   // 6
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
