#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

void handleDeskAck(deskSession&, std::string_view) {}
void handleDeskNack(deskSession&, std::string_view) {}
void handleDeskKeyframe(deskSession&, std::string_view) {}

}  // namespace halvern::bridge
