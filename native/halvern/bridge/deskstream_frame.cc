// The host's frame path: packetizing encoded frames and sending them.
#include <random>
#include <string>
#include <string_view>

#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

deskPacketizerParams newDeskPacketizerParams(std::string_view codec, uint32_t ssrc) {
  thread_local std::mt19937 rng{std::random_device{}()};
  const std::string c = normalizeDeskCodec(codec);
  deskPacketizerParams p;
  p.firstSeq = static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(0, 32766)(rng));
  p.h265 = c == "hevc";
  p.payloadType = p.h265 ? 97 : 96;
  p.ssrc = ssrc;
  p.firstTimestamp = std::uniform_int_distribution<uint32_t>()(rng);
  return p;
}

// No sender task yet: its done queue closes at once.
void startDeskSender(Bridge&, const std::shared_ptr<deskStreamHost>&, const std::shared_ptr<deskSession>& s) {
  s->senderDone.Close();
}

}  // namespace halvern::bridge
