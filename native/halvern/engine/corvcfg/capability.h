// File: corvcfg/capability.h
//
// Capability names: an https origin of the maker (a build setting) followed
// by "/cap/" and the capability's own name.
#pragma once

#include <string>
#include <string_view>

namespace halvern::corvcfg {

const std::string& CapabilityOrigin();

// CapabilityOrigin() + "/cap/" + name.
std::string CapabilityName(std::string_view name);

}  // namespace halvern::corvcfg
