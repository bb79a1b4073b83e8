// File: version/distro/distro.h
//
// The Linux distribution the engine runs on, as the engine reports it. Only
// NAS distributions change what the engine does, and this build runs on
// none of them, so it names no distribution.
#pragma once

#include <string>

namespace halvern::distro {

// A distribution name; empty for none.
using Distro = std::string;

inline Distro Get() { return Distro(); }

}  // namespace halvern::distro
