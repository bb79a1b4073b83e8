#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

void handleDeskClipboard(deskSession&, std::string_view) {}
void startDeskClipboardPump(Bridge&, const std::shared_ptr<deskStreamHost>&, TaskGroup&) {}

}  // namespace halvern::bridge
