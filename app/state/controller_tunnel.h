// File: app/state/controller_tunnel.h
//
// `ControllerTunnel`: the shell's view (tunnel_control.h) of the main
// window's connection controller, which it owns. It notifies whenever the
// controller does. GUI thread only.
#pragma once

#include <memory>
#include <vector>

#include "app/state/tunnel_control.h"
#include "app/state/tunnel_controller.h"

namespace velmora::state {

class ControllerTunnel final : public TunnelControl {
 public:
  explicit ControllerTunnel(std::unique_ptr<TunnelController> controller);
  ~ControllerTunnel() override;

  TunnelController& controller() { return *controller_; }

  const bridge::TunnelStatus& status() const override { return controller_->status(); }
  const bridge::SelfStatus& selfStatus() const override { return controller_->selfStatus(); }
  const std::vector<bridge::PeerInfo>& peers() const override { return controller_->peers(); }
  // The controller counts the unseen ones itself.
  int64_t incomingWaiting() const override { return controller_->unreadIncomingCount(); }
  int64_t incomingSeen() const override { return 0; }

  util::Pending<util::Unit> connect() override { return controller_->connect(); }
  util::Pending<util::Unit> disconnect() override { return controller_->disconnect(); }
  util::Pending<util::Unit> signOut() override { return controller_->signOut(); }

 private:
  std::unique_ptr<TunnelController> controller_;
  util::ChangeNotifier::ListenerId listener_;
};

}  // namespace velmora::state
