// The local API's debugging operations. Those whose behaviour has not landed
// answer that they are not available.
#include <nlohmann/json.hpp>

#include "control/controlknobs/controlknobs.h"
#include "ipn/ipnlocal/break_tcp_conns.h"
#include "ipn/ipnlocal/local_backend.h"
#include "net/qvdial/qvdial.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {

namespace {
Error DebugNotAvailable(std::string_view what) { return Errorf("%s not available", what); }
}  // namespace

Error LocalBackend::DebugRebind() { return DebugNotAvailable("rebind"); }
Error LocalBackend::DebugReSTUN() { return DebugNotAvailable("restun"); }
Result<int> LocalBackend::DebugFailoverZUZU() { return DebugNotAvailable("relay failover"); }
Error LocalBackend::DebugPickNewZUZU() { return DebugNotAvailable("picking a new relay"); }

std::shared_ptr<const netmap::NetworkMap> LocalBackend::NetMapWithPeers() { return currentNode()->NetMap(); }

Result<std::map<std::string, std::string>> LocalBackend::DebugPeerDiscoKeys() {
  return DebugNotAvailable("peer discovery keys");
}
Error LocalBackend::DebugBreakZUZUConns() { return DebugNotAvailable("breaking relay connections"); }
Error LocalBackend::DebugRotateDiscoKey() { return DebugNotAvailable("discovery key rotation"); }
Error LocalBackend::DebugSetHomeless(bool) { return DebugNotAvailable("homeless mode"); }
Error LocalBackend::DebugForcePreferZUZU(int) { return DebugNotAvailable("forcing a relay"); }
void LocalBackend::ClearNetmapCache(const Context&) {}
Result<std::vector<netip::AddrPort>> LocalBackend::DebugPeerRelayServers() {
  return DebugNotAvailable("peer relay servers");
}
Error LocalBackend::DebugForceNetmapUpdate() { return DebugNotAvailable("forcing a network map update"); }

Error LocalBackend::DebugBreakTCPConns() { return breakTCPConns(); }

std::string LocalBackend::StateDir() { return varRoot_; }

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
