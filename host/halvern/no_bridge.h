// File: host/halvern/no_bridge.h
//
// The fixed answers of operations that cannot reach a bridge.
#pragma once

namespace velmora::core {

inline constexpr const char* kBridgeUnavailable = R"({"ok":false,"error":"bridge unavailable"})";
inline constexpr const char* kStatusUnavailable = R"({"state":"Stopped","version":"halvern-embedded/uninitialized"})";
inline constexpr const char* kVersionUnavailable = "halvern-embedded/?";
inline constexpr const char* kMeshExecReadUnavailable = R"({"eof":true})";
inline constexpr const char* kMeshExecCloseUnavailable = R"({"ok":true})";
inline constexpr const char* kForwardsUnavailable = R"({"byTarget":{},"withToken":[]})";
inline constexpr const char* kNoCachedIPs = R"({"ipv4":"","ipv6":""})";

}  // namespace velmora::core
