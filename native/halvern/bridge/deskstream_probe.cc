#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

void handleDeskPong(deskSession&, std::string_view) {}

}  // namespace halvern::bridge
