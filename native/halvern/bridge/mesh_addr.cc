#include "halvern/bridge/mesh_addr.h"

namespace halvern::bridge {

bool HasPortSuffix(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // A bare IPv6 address has several colons and ends in a group, not a port.
  if (addr.find(':') != colon && addr.find("]:") == std::string_view::npos) return false;
  for (char c : addr.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string MeshDialAddress(std::string_view host, int port) {
  if (host.find("]:") != std::string_view::npos || HasPortSuffix(host)) return std::string(host);
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace halvern::bridge
