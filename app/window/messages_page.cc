/*
 * Builds the chat page over the window's parts; its callbacks capture the controller and the API
 * client themselves, not `deps`, so `deps` may be a temporary but those two must outlive the page.
 */
#include "app/window/messages_page.h"

#include "app/ui/kit/file_dialogs.h"
#include "app/ui/messages/chat_page.h"

namespace velmora::window {

QWidget* NewMessagesPage(const MessagesPageDeps& deps) {
  state::TunnelController& controller = deps.controller;
  services::ApiClient& api = deps.api;
  return new messages::CorvdropPage({deps.tunnel, [&controller] { controller.markIncomingSeen(); }, deps.halvern,
                                     deps.store, kit::FileDialogs::System(), state::documentsDir(),
                                     [&api] { return api.getMyNodes(); }});
}

}  // namespace velmora::window
