// File: app/util/hostnames.h
//
// This device's mesh host name: free text turned into a host-name label,
// and the default name from the engine's device name (cached once read) or
// the machine's host name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::util {

// Lower case, a to z, 0 to 9 and single hyphens, at most 63 characters;
// none when nothing of the text is left.
std::optional<std::string> sanitizeHostname(std::string_view text);

// The engine's device name as read once at start; an empty name is not
// kept. GUI thread only, like the cache it fills.
void cacheEngineDeviceName(const std::string& name);

// The sanitized engine device name when cached, else the machine's host
// name, else (and when nothing survives sanitizing) "velmora".
std::string defaultDeviceName();

}  // namespace velmora::util
