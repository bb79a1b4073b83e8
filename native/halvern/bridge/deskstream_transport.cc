#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

void startDeskVideoTCPAccept(Bridge&, const std::shared_ptr<deskStreamHost>&, TaskGroup&) {}
// Sessions have no video transport yet.
void attachDeskUDPTransport(deskStreamHost&, deskSession&) {}

}  // namespace halvern::bridge
