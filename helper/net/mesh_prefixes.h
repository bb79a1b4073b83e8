// File: helper/net/mesh_prefixes.h
//
// What the helper lets a client route or assign: prefixes and addresses
// inside the mesh ranges (100.64.0.0/10 and fd7a:115c:a1e0::/48) alone, so
// no client can steer the machine's other traffic except through the fixed
// exit-node routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/netip/netip.h"

namespace velmora::helper::net {


// A CIDR text (already trimmed) inside a mesh range, masked; none otherwise.
std::optional<halvern::netip::Prefix> MeshPrefix(std::string_view cidr);

// An address text inside a mesh range with a prefix length of its family
// (0..32, 0..128); none otherwise.
std::optional<halvern::netip::Prefix> MeshAddress(std::string_view address, int64_t prefix_len);

// The dotted IPv4 netmask of a prefix length, clamped to 0..32.
std::string PrefixLenToNetmask(int64_t n);

}  // namespace velmora::helper::net
