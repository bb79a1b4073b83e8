// File: halvern/bridge/mesh_addr.h
//
// The address a mesh service dials for a host string a user typed.
#pragma once

#include <string>
#include <string_view>

namespace halvern::bridge {

// Whether an address text already ends in a port.
bool HasPortSuffix(std::string_view addr);

// host as given when it already carries a port, else "host:port".
std::string MeshDialAddress(std::string_view host, int port);

}  // namespace halvern::bridge
