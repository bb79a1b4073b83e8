// File: wgengine/filter/filtertype/filtertype.h
//
// Match: one packet-filter rule after conversion from the coordination
// server's FilterRule records.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "corvcfg/filter.h"
#include "corvcfg/ids.h"
#include "net/netip/netip.h"
#include "types/ipproto/ipproto.h"
#include "types/views/views.h"
#include "types/views/views_json.h"
#include "types/wire/codec.h"

namespace halvern::filtertype {

// A destination prefix with its ports.
struct NetPortRange {
  netip::Prefix Net;
  corvcfg::PortRange Ports;

  // "100.64.0.0/10:80-90", "::/0:*".
  std::string String() const;
};
HV_WIRE_DECLARE(NetPortRange);

// A peer capability granted towards a destination, with its raw values.
struct CapMatch {
  netip::Prefix Dst;
  corvcfg::peercap::Cap Cap;
  std::vector<corvcfg::RawMessage> Values;

  // A copy with a list of values of its own.
  CapMatch Clone() const { return *this; }
};
HV_WIRE_DECLARE(CapMatch);

struct Match {
  views::Slice<ipproto::Proto> IPProto;
  std::vector<netip::Prefix> Srcs;
  // Whether an address is in Srcs, built from Srcs; not written to JSON.
  std::function<bool(const netip::Addr&)> SrcsContains;
  std::vector<corvcfg::nodecap::Cap> SrcCaps;
  std::vector<NetPortRange> Dsts;
  std::vector<CapMatch> Caps;

  // A copy with lists of its own; IPProto (read-only) and SrcsContains
  // (immutable) are shared.
  Match Clone() const { return *this; }
  // "[TCP UDP]100.64.0.1/32=>[10.0.0.0/8:22,10.0.0.0/8:80-90]": protocols,
  // sources, "=>", destinations; a list of one is written bare.
  std::string String() const;
};
HV_WIRE_DECLARE(Match);

}  // namespace halvern::filtertype
