#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

void handleDeskAudioMute(deskSession&, std::string_view) {}

}  // namespace halvern::bridge
