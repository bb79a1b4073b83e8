#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

void handleDeskTWCC(deskSession&, std::string_view) {}

}  // namespace halvern::bridge
