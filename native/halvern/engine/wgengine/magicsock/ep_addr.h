// File: wgengine/magicsock/ep_addr.h
//
// A path to a peer: an address and port, and the VNI of the peer relay
// session when the datagrams travel inside Geneve.
#pragma once

#include <string>

#include "base/sprintf.h"
#include "net/netip/netip.h"
#include "net/packet/geneve.h"

namespace halvern::magicsock {

struct EpAddr {
  netip::AddrPort ap;
  packet::VirtualNetworkID vni;

  bool IsValid() const { return ap.IsValid(); }
  std::string String() const {
    if (!vni.IsSet()) return ap.String();
    return Sprintf("%v:vni:%d", ap.String(), vni.Get());
  }
  friend bool operator==(const EpAddr&, const EpAddr&) = default;
  friend bool operator<(const EpAddr& a, const EpAddr& b) {
    if (a.ap != b.ap) return a.ap < b.ap;
    return a.vni.Get() + (a.vni.IsSet() ? 1u << 24 : 0) < b.vni.Get() + (b.vni.IsSet() ? 1u << 24 : 0);
  }
};

}  // namespace halvern::magicsock
