/*
 * Builds capability names from an origin fixed at build time.
 */
#include "corvcfg/capability.h"

namespace halvern::corvcfg {

// Never freed, so the reference stays valid during static destruction too.
const std::string& CapabilityOrigin() {
  static const std::string& origin = *new std::string(HALVERN_CAPABILITY_ORIGIN);
  return origin;
}

std::string CapabilityName(std::string_view name) {
  std::string s = CapabilityOrigin();
  s += "/cap/";
  s += name;
  return s;
}

}  // namespace halvern::corvcfg
