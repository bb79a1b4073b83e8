// File: corvcfg/filter.h
//
// Access rules as the coordination server sends them, port ranges, and
// protocol-and-port ranges written as short texts such as tcp:443.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/result.h"
#include "corvcfg/ids.h"
#include "net/netip/netip.h"
#include "types/ipproto/ipproto.h"
#include "types/wire/codec.h"

namespace halvern::corvcfg {

// Ports First..Last inclusive.
struct PortRange {
  uint16_t First = 0;
  uint16_t Last = 0;

  // "443", "80-90", or "*" for every port.
  std::string String() const;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};
HV_WIRE_DECLARE(PortRange);

// Every port.
inline constexpr PortRange PortRangeAny{0, 65535};

struct NetPortRange {
  // A destination pattern, interpreted by the packet filter.
  std::string IP;
  // Prefix length of IP, when given.
  wire::Ref<int> Bits;
  PortRange Ports;
};
HV_WIRE_DECLARE(NetPortRange);

struct CapGrant {
  wire::List<netip::Prefix> Dsts;
  wire::List<peercap::Cap> Caps;
  wire::Nullable<PeerCapMap> CapMap;
};
HV_WIRE_DECLARE(CapGrant);

// One access rule.
struct FilterRule {
  wire::List<std::string> SrcIPs;
  wire::List<int> SrcBits;
  wire::List<NetPortRange> DstPorts;
  wire::List<int> IPProto;
  wire::List<corvcfg::CapGrant> CapGrant;
};
HV_WIRE_DECLARE(FilterRule);

// A protocol (0: any) with a port range. JSON: its text form.
struct ProtoPortRange {
  int Proto = 0;
  PortRange Ports;

  // "*" for any protocol and port; else "[<proto>:]<ports>" with the
  // protocol's text form: tcp:443, udp:*, 80-90, 99:1.
  std::string String() const;
  // Empty for the zero value, else String.
  std::string MarshalText() const;
  // "*", "[<proto>:]<ports>"; a missing protocol means any. Errors are
  // user-visible; on error the value is unchanged.
  Error UnmarshalText(std::string_view text);

  friend bool operator==(const ProtoPortRange&, const ProtoPortRange&) = default;
};

// Splits "host:ports" (lower-cased first) at its last colon and reads the
// port list: "*", "N" or "N-M" with 0 < N <= M <= 65535.
Result<std::tuple<std::string, PortRange>> ParseHostPortRange(std::string_view hostport);

}  // namespace halvern::corvcfg
