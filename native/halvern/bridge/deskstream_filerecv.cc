// Desk inbox grants until the remote files server offers them: no session
// gets a folder to receive files into.
#include <string>
#include <utility>

#include "halvern/bridge/bridge.h"

namespace halvern::bridge {

std::pair<std::string, bool> Bridge::grantDeskFileRecv(const std::string&, int32_t) { return {"", false}; }
void Bridge::revokeDeskFileRecv(const std::string&, int32_t) {}

}  // namespace halvern::bridge
