#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

void handleDeskViewOnly(deskSession&, std::string_view) {}
void handleDeskHID(deskSession&, std::string_view) {}

}  // namespace halvern::bridge
