/*
 * Builds the controller for the main window's connection and wraps it as the tunnel the shell
 * uses. What the controller needs from outside is gathered in `seams`: the starting status, the
 * message store, the message flow and the replay of remembered forwards. The engine, services,
 * preferences, clock and message store are only borrowed, so they must outlive the returned
 * tunnel.
 */
#include "app/window/main_connection.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/state/forwards_replay.h"
#include "app/state/message_flow.h"
#include "app/state/rdp_connection_files.h"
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
  // The replay asks whether the engine runs; the controller that knows
  // owns the replay, so it is set once the controller exists.
  auto running = std::make_shared<std::function<bool()>>([] { return false; });
  seams.forwards = std::make_unique<state::RememberedForwards>(state::RememberedForwardsDeps{
      halvern, prefs, [] { return util::Timestamp::Now(); }, [running] { return (*running)(); },
      &state::rdpFilesFolder});
  // Until `*running` is replaced below, the replay is told the engine is not running, also while
  // this constructor runs.
  auto controller = std::make_unique<state::TunnelController>(halvern, services, prefs, clock, std::move(seams));
  *running = [c = controller.get()] { return c->status().state == bridge::TunnelState::running; };
  // Moving the pointer leaves the controller at its address, so the raw pointer held by `*running`
  // stays valid.
  return std::make_unique<state::ControllerTunnel>(std::move(controller));
}

}  // namespace velmora::window
