// The local API's debugging operations; the magic socket's debug actions
// and the other debug operations are in debug_ops.cc.
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "control/controlknobs/controlknobs.h"
#include "ipn/ipnlocal/break_tcp_conns.h"
#include "ipn/ipnlocal/local_backend.h"
#include "net/qvdial/qvdial.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {

// The stored map holds the peers of the last full map only; a peer that
// joined since arrived as an incremental change.
std::shared_ptr<const netmap::NetworkMap> LocalBackend::NetMapWithPeers() { return currentNode()->netMapWithPeers(); }

void LocalBackend::ClearNetmapCache(const Context&) {}

Error LocalBackend::DebugBreakTCPConns() { return breakTCPConns(); }

std::string LocalBackend::StateDir() { return varRoot_; }

std::shared_ptr<ipnext::Extension> LocalBackend::FindExtension(std::type_index type) {
  if (!extHost_) return nullptr;
  for (auto& e : extHost_->Extensions()) {
    if (!e) continue;
    const ipnext::Extension& ext = *e;
    if (std::type_index(typeid(ext)) == type) return e;
  }
  return nullptr;
}

std::string LocalBackend::ControlKnobsJSON() {
  if (sys_ == nullptr) return "{}";
  return controlknobs::AsDebugJSON(sys_->ControlKnobs().get()).dump();
}

Result<std::string> LocalBackend::PeerEndpointChangesJSON(const Context& ctx, const netip::Addr& ip) {
  HV_ASSIGN_OR_RETURN(std::vector<magicsock::EndpointChange> changes, GetPeerEndpointChanges(ctx, ip));
  nlohmann::json out = nlohmann::json::array();
  for (const magicsock::EndpointChange& c : changes) {
    out.push_back({{"When", c.When.FormatRFC3339Nano()}, {"What", c.What}, {"From", c.From}, {"To", c.To}});
  }
  return out.dump();
}

Result<std::shared_ptr<netio::Conn>> LocalBackend::SystemDial(const Context& ctx, const std::string& network,
                                                              const std::string& address) {
  if (!dialer_) return Errorf("no dialer");
  return dialer_->SystemDial(ctx, network, address);
}

netio::Control LocalBackend::PeerDialControlFunc() {
  if (!dialer_) return {};
  return dialer_->PeerDialControlFunc();
}

std::shared_ptr<netmon::Monitor> LocalBackend::NetMon() {
  if (!dialer_) return nullptr;
  return dialer_->NetMon();
}

}  // namespace halvern::ipnlocal
