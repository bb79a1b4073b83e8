#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

void handleDeskDisplaySelect(deskSession&, std::string_view) {}
void startDeskDisplayWatch(Bridge&, const std::shared_ptr<deskStreamHost>&, TaskGroup&) {}

}  // namespace halvern::bridge
