#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

void handleDeskDragOut(deskSession&, std::string_view) {}
// Drag-out is not offered yet.
bool deskDragOutEnabled(Bridge&) { return false; }

}  // namespace halvern::bridge
