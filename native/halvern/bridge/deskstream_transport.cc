#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

void startDeskVideoTCPAccept(Bridge&, const std::shared_ptr<deskStreamHost>&, TaskGroup&) {}

}  // namespace halvern::bridge
