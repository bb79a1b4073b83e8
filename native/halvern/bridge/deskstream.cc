#include "halvern/bridge/bridge.h"

namespace halvern::bridge {

std::string Bridge::EnableDeskStream(bool) { return R"({"ok":true,"running":false,"supported":true})"; }
std::string Bridge::DeskStreamStatus() { return R"({"ok":true,"running":false,"supported":true})"; }
void Bridge::armDeskHostIfWanted() {}
void Bridge::stopDeskStream() {}

}  // namespace halvern::bridge
