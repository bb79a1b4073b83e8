// File: version/distro/distro.h
//
// The Linux distribution the engine runs on, as the engine reports it. The
// engine reports itself as a macOS build, where there is none.
#pragma once

#include <string>

namespace halvern::distro {

// A distribution name; empty for none.
using Distro = std::string;

inline Distro Get() { return Distro(); }

}  // namespace halvern::distro
