#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

void handleDeskCursorReq(deskSession&, std::string_view) {}
void applyDeskCursorPolicy(deskSession&) {}
void refreshDeskCursorPolicy(Bridge&, const std::shared_ptr<deskStreamHost>&) {}
void startDeskCursorPump(Bridge&, const std::shared_ptr<deskStreamHost>&, TaskGroup&) {}

}  // namespace halvern::bridge
