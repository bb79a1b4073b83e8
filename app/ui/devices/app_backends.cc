#include "app/ui/devices/app_backends.h"

#include <utility>

namespace velmora::devices {

using util::Pending;

ControllerConnection::ControllerConnection(state::TunnelController& controller, bridge::Halvern& halvern)
    : controller_(controller), halvern_(halvern) {
  listener_ = controller_.AddListener([this] { NotifyListeners(); });
}

ControllerConnection::~ControllerConnection() { controller_.RemoveListener(listener_); }

Pending<std::optional<bridge::BridgeError>> ControllerConnection::setExitNode(std::optional<std::string> id) {
  return controller_.setExitNode(std::move(id));
}

Pending<std::vector<bridge::PeerInfo>> ControllerConnection::enginePeers() {
  return Pending<std::vector<bridge::PeerInfo>>::Of(&alive_,
                                                    [this](QObject* ctx, auto done) { halvern_.peers(ctx, done); });
}

Pending<bridge::WakePeerResult> ControllerConnection::wakePeer(const std::string& mac) {
  return Pending<bridge::WakePeerResult>::Of(&alive_,
                                             [this, mac](QObject* ctx, auto done) { halvern_.wakePeer(mac, ctx, done); });
}

AccountService::AccountService(services::AppServices& services) : api_(services.api()), auth_(services.auth()) {
  listener_ = auth_.listen([this](services::AuthEvent e) {
    if (e != services::AuthEvent::signedIn) return;
    // A listener may go while the others run.
    const auto listeners = signedIn_;
    for (const auto& entry : listeners) entry.second();
  });
}

AccountService::~AccountService() { auth_.unlisten(listener_); }

int AccountService::onSignedIn(std::function<void()> fn) {
  signedIn_.emplace(++next_, std::move(fn));
  return next_;
}

}  // namespace velmora::devices
