// File: events/events.h
//
// Event-bus records that one engine component publishes for another.
#pragma once

#include <string_view>

#include "net/netip/netip.h"
#include "types/key/disco.h"

namespace halvern::events {

// A peer advertised its disco key in band, through the tunnel.
struct DiscoKeyAdvertisement {
  static constexpr std::string_view kTypeName = "events.DiscoKeyAdvertisement";
  netip::Addr Src;  // the advertising packet's source
  key::DiscoPublic Key;
};

}  // namespace halvern::events
