// Transport-wide feedback parsing: no input reads past its end, and every
// packet parsed marshals to bytes that parse to the same statuses.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/rtp/rtcp_twcc.h"

using namespace halvern;
using namespace halvern::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<std::vector<TransportFeedback>> got = ParseTransportFeedback(ByteView(data, size));
  if (!got.ok()) return 0;
  for (const TransportFeedback& fb : got.value()) {
    Result<Bytes> wire = MarshalFeedback(fb);
    if (!wire.ok()) std::abort();
    Result<std::vector<TransportFeedback>> again = ParseTransportFeedback(wire.value());
    if (!again.ok() || again.value().size() != 1) std::abort();
    const TransportFeedback& b = again.value()[0];
    if (b.base_seq != fb.base_seq || b.reference_time != fb.reference_time || b.packets.size() != fb.packets.size())
      std::abort();
    for (size_t k = 0; k < b.packets.size(); ++k) {
      if (b.packets[k].received != fb.packets[k].received || b.packets[k].delta != fb.packets[k].delta) std::abort();
    }
  }
  return 0;
}
