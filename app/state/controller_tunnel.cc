#include "app/state/controller_tunnel.h"

#include <utility>

namespace velmora::state {

ControllerTunnel::ControllerTunnel(std::unique_ptr<TunnelController> controller)
    : controller_(std::move(controller)) {
  listener_ = controller_->AddListener([this] { NotifyListeners(); });
}

ControllerTunnel::~ControllerTunnel() { controller_->RemoveListener(listener_); }

}  // namespace velmora::state
