// The local API's network, peer, profile and feature operations. Those whose
// behaviour has not landed answer that they are not available.
#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "net/qvdial/qvdial.h"

namespace halvern::ipnlocal {

std::optional<corvcfg::Node> LocalBackend::PeerByID(corvcfg::NodeID id) {
  corvcfg::NodeView n = currentNode()->PeerByID(id);
  if (!n.Valid()) return std::nullopt;
  return *n.get();
}

std::optional<corvcfg::UserProfile> LocalBackend::UserProfile(corvcfg::UserID id) {
  corvcfg::UserProfileView u = currentNode()->UserByID(id);
  if (!u.Valid()) return std::nullopt;
  return *u.get();
}

Result<LocalBackend::DialPlan> LocalBackend::UserDialPlan(const Context& ctx, const std::string& network,
                                                          const std::string& address) {
  if (!dialer_) return Errorf("no dialer");
  Result<qvdial::Dialer::Plan> p = dialer_->UserDialPlan(ctx, network, address);
  if (!p.ok()) return p.error();
  return DialPlan{p->addr, p->through_mesh};
}

Result<std::shared_ptr<netio::Conn>> LocalBackend::UserDial(const Context& ctx, const std::string& network,
                                                            const std::string& address) {
  if (!dialer_) return Errorf("no dialer");
  return dialer_->UserDial(ctx, network, address);
}

// Filled in with push notifications; no front end here registers a token.
void LocalBackend::SetPushDeviceToken(const std::string&) {}

// The OS configurator of this system never reports a base configuration.
Result<LocalBackend::OSDNSConfig> LocalBackend::GetDNSOSConfig() {
  return Errorf("getting OS base config is not supported");
}

Result<LocalBackend::DNSQueryResult> LocalBackend::QueryDNS(const Context&, const std::string&, uint16_t) {
  return Errorf("DNS manager not available");
}

Result<apitype::ExitNodeSuggestionResponse> LocalBackend::SuggestExitNodeResponse() {
  Result<ExitNodeSuggestionResponse> r = SuggestExitNode();
  if (!r.ok()) return r.error();
  apitype::ExitNodeSuggestionResponse out;
  out.ID = r->ID;
  out.Name = r->Name;
  out.Location = r->Location;
  return out;
}

// Filled in with the app connector; nothing is stored until then.
Result<appctype::RouteInfo> LocalBackend::ReadRouteInfo() { return ipn::ErrStateNotExist(); }

}  // namespace halvern::ipnlocal
