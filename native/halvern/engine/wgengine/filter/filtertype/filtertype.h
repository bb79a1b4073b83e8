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
};
HV_WIRE_DECLARE(NetPortRange);

// A peer capability granted towards a destination, with its raw values.
struct CapMatch {
  netip::Prefix Dst;
  corvcfg::peercap::Cap Cap;
  std::vector<corvcfg::RawMessage> Values;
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
};
HV_WIRE_DECLARE(Match);

}  // namespace halvern::filtertype
