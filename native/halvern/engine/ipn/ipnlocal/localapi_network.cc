// The local API's network, peer, profile and feature operations.
#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "net/qvdial/qvdial.h"

namespace halvern::ipnlocal {

// Looks up peers and users, plans and opens connections, and suggests an exit node for local API
// callers. Lookups hand out the struct behind the current node's view, or nullopt when that view
// is invalid. The dialing calls need dialer_ and fail with an error when there is none.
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

// The backend's own suggestion type is copied field by field into the API's type, so a field added
// to one reaches callers only once it is copied here too.
Result<apitype::ExitNodeSuggestionResponse> LocalBackend::SuggestExitNodeResponse() {
  Result<ExitNodeSuggestionResponse> r = SuggestExitNode();
  if (!r.ok()) return r.error();
  apitype::ExitNodeSuggestionResponse out;
  out.ID = r->ID;
  out.Name = r->Name;
  out.Location = r->Location;
  return out;
}

}  // namespace halvern::ipnlocal
