// RTP parsing: no input reads past its end, and a parsed packet marshals to
// bytes that parse to the same packet.
#include <cstdint>
#include <cstdlib>

#include "platform/rtp/packet.h"

using namespace halvern::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Packet p;
  if (Parse(ByteView(data, size), &p) != DropReason::kNone) return 0;
  const Bytes again = p.Marshal();
  if (again.size() != p.MarshalSize()) std::abort();
  Packet q;
  if (Parse(again, &q) != DropReason::kNone) std::abort();
  if (q.payload != p.payload || q.header.seq != p.header.seq || q.header.extensions.size() != p.header.extensions.size())
    std::abort();
  return 0;
}
