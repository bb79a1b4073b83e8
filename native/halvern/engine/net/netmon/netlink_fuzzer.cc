// Parses arbitrary bytes as one netlink datagram and classifies what parses:
// no crash, no read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/netmon/netlink.h"
#include "net/netmon/route_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::netmon;
  // The kernel hands over 4-byte aligned buffers; so does this.
  std::vector<uint32_t> aligned((size + 3) / 4);
  if (size > 0) __builtin_memcpy(aligned.data(), data, size);
  auto msgs = ParseNetlinkMessages({reinterpret_cast<const uint8_t*>(aligned.data()), size});
  if (!msgs.ok()) return 0;
  for (const NetlinkMessage& m : *msgs) {
    (void)IsSkippable(m, [](int) -> halvern::Result<LinkMessage> { return halvern::Error::New("gone"); });
  }
  return 0;
}
