// Codec negotiation between the host's encoder and its viewers.
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

std::string normalizeDeskCodec(std::string_view codec) {
  std::string c = ascii::Lower(ascii::TrimSpace(codec));
  if (c == "h265") return "hevc";
  if (c == "auto") return "";
  return c;
}

// Every viewer gets the codec capture started with.
bool negotiateDeskCodecLocked(deskStreamHost&, const deskSession&) { return false; }
void applyDeskCodecChange(Bridge&, const std::shared_ptr<deskStreamHost>&) {}

}  // namespace halvern::bridge
