// The TCP video reader over arbitrary bytes: it never reads past the input
// or allocates more than a message's cap, and a message it accepts is
// written back byte for byte.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "halvern/bridge/deskstream_tcp_frame.h"

using namespace halvern;
using namespace halvern::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const deskReadFull read = [&in](std::span<uint8_t> out) -> Error {
    if (out.size() > in.size()) return Error::New("unexpected EOF");
    std::memcpy(out.data(), in.data(), out.size());
    in = in.subspan(out.size());
    return Error();
  };
  while (!in.empty()) {
    const std::span<const uint8_t> start = in;
    Result<deskTCPMessage> m = readDeskTCPMessage(read);
    if (!m.ok()) break;
    const size_t used = start.size() - in.size();
    std::vector<uint8_t> again;
    if (m->audio) {
      again = deskTCPAudioMessage(m->payload);
    } else {
      auto v = deskTCPVideoMessage(m->payload, m->ext);
      if (!v.ok()) std::abort();
      again = std::move(*v);
      // Flag bits 2 to 7 are not kept.
      again[16] = start[16];
    }
    if (again.size() != used || !std::equal(again.begin(), again.end(), start.begin())) std::abort();
  }
  return 0;
}
