#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

void handleDeskDragOut(deskSession&, std::string_view) {}

}  // namespace halvern::bridge
