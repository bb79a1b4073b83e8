#include "app/window/main_connection.h"

#include <string>
#include <utility>

#include "app/state/message_flow.h"
#include "app/state/tunnel_controller.h"

namespace velmora::window {

std::unique_ptr<state::ControllerTunnel> NewMainConnection(bridge::Halvern& halvern, services::AppServices& services,
                                                           state::AppPrefs& prefs, util::UiClock& clock,
                                                           state::PersistedMessagesStore& messages,
                                                           bridge::TunnelStatus initialStatus) {
  state::TunnelControllerSeams seams;
  seams.initialStatus = std::move(initialStatus);
  seams.messages = &messages;
  seams.messageFlow = std::make_unique<state::MeshMessageFlow>(
      halvern, messages, prefs,
      [&services](const std::string& nodeId) { return services.api().deleteMyNode(nodeId); });
  return std::make_unique<state::ControllerTunnel>(
      std::make_unique<state::TunnelController>(halvern, services, prefs, clock, std::move(seams)));
}

}  // namespace velmora::window
