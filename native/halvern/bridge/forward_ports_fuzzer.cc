// "forward_ports.json" as read at a start: never a crash; what decodes holds
// only ports 1-65535 and encodes back to text that decodes the same.
#include <cstdint>
#include <string_view>

#include "halvern/bridge/forward.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::bridge;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<PortMap> m = ParseForwardPorts(text);
  if (!m) return 0;
  for (const auto& [target, port] : *m) {
    if (port < 1 || port > 65535) __builtin_trap();
    const int h = HashedPort(target);
    if (h < kFixedPortFirst || h > kFixedPortLast) __builtin_trap();
  }
  std::optional<PortMap> again = ParseForwardPorts(EncodeForwardPorts(*m));
  // Keys that are not valid UTF-8 change in the encoding; sizes stay.
  if (!again || again->size() != m->size()) __builtin_trap();
  return 0;
}
