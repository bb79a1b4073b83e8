#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

void handleDeskFPS(deskSession&, std::string_view) {}
void handleDeskQuality(deskSession&, std::string_view) {}
void handleDeskTiming(deskSession&, std::string_view) {}
void startDeskQualityLoop(Bridge&, const std::shared_ptr<deskStreamHost>&, TaskGroup&) {}

}  // namespace halvern::bridge
