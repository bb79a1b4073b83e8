// File: app/ui/devices/app_backends.h
//
// The devices pages' seams over the main window's own objects: the
// connection controller with the window's bridge client, and the service
// API with the sign-in events. GUI thread only; each must outlive the pages
// that use it.
#pragma once

#include <QObject>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/services/app_services.h"
#include "app/state/tunnel_controller.h"
#include "app/ui/devices/devices_deps.h"

namespace velmora::devices {

class ControllerConnection final : public DevicesConnection {
 public:
  ControllerConnection(state::TunnelController& controller, bridge::Halvern& halvern);
  ~ControllerConnection() override;

  const bridge::TunnelStatus& status() const override { return controller_.status(); }
  const bridge::SelfStatus& selfStatus() const override { return controller_.selfStatus(); }
  std::string effectiveExitNodeID() const override { return controller_.effectiveExitNodeID(); }
  util::Pending<std::optional<bridge::BridgeError>> setExitNode(std::optional<std::string> id) override;
  util::Pending<std::vector<bridge::PeerInfo>> enginePeers() override;
  util::Pending<bridge::WakePeerResult> wakePeer(const std::string& mac) override;

 private:
  state::TunnelController& controller_;
  bridge::Halvern& halvern_;
  util::ChangeNotifier::ListenerId listener_;
  QObject alive_;  // the engine calls' context
};

class AccountService final : public DevicesService {
 public:
  explicit AccountService(services::AppServices& services);
  ~AccountService() override;

  util::Pending<std::vector<bridge::PeerInfo>> getMyNodes(bool force) override { return api_.getMyNodes(force); }
  util::Pending<util::Unit> deleteMyNode(const std::string& id) override { return api_.deleteMyNode(id); }
  util::Pending<std::vector<services::NodeShare>> getMyShares() override { return api_.getMyShares(); }
  util::Pending<services::NodeShare> createMyNodeShare(const std::string& nodeId, const std::string& duration,
                                                       const std::string& email) override {
    return api_.createMyNodeShare(nodeId, duration, email);
  }
  util::Pending<util::Unit> revokeMyShare(int64_t id) override { return api_.revokeMyShare(id); }
  util::Pending<util::Unit> logout() override { return auth_.logout(); }
  int onSignedIn(std::function<void()> fn) override;
  void removeSignedIn(int id) override { signedIn_.erase(id); }

 private:
  services::ApiClient& api_;
  services::AuthService& auth_;
  int listener_;
  std::map<int, std::function<void()>> signedIn_;
  int next_ = 0;
};

}  // namespace velmora::devices
