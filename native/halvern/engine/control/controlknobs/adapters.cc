/*
 * Wraps single atomic switches of a shared Knobs in callables, so that the DNS and port-mapping
 * code can ask for a value without knowing the Knobs type.
 */
#include "control/controlknobs/adapters.h"

namespace halvern::controlknobs {
namespace {

// The callable holds its own reference to the Knobs, so it may outlive the caller's. Without a
// Knobs it is still a callable function, not an empty one.
std::function<bool()> Reader(const std::shared_ptr<const Knobs>& k, std::atomic<bool> Knobs::*field) {
  if (!k) return [] { return false; };
  return [k, field] { return ((*k).*field).load(); };
}

}  // namespace

std::shared_ptr<const dns::Knobs> DNSKnobs(std::shared_ptr<const Knobs> k) {
  auto out = std::make_shared<dns::Knobs>();
  out->ForceRegisterZividEZUIPv4Only = Reader(k, &Knobs::ForceRegisterZividEZUIPv4Only);
  out->DisableSplitDNSWhenNoCustomResolvers = Reader(k, &Knobs::DisableSplitDNSWhenNoCustomResolvers);
  out->ScopeQuad100OnMacOS = Reader(k, &Knobs::ScopeQuad100OnMacOS);
  out->DisableDNSForwarderTCPRetries = Reader(k, &Knobs::DisableDNSForwarderTCPRetries);
  return out;
}

std::function<bool()> DisableUPnPFunc(std::shared_ptr<const Knobs> k) { return Reader(k, &Knobs::DisableUPnP); }

}  // namespace halvern::controlknobs
