#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

void handleDeskPong(deskSession&, std::string_view) {}
// No delay probes yet.
void startDeskProbe(Bridge&, const std::shared_ptr<deskStreamHost>&, const std::shared_ptr<deskSession>&) {}

}  // namespace halvern::bridge
