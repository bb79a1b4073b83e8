// Matches arbitrary bytes as an echo reply of either family, with and
// without an identifier: no crash, and a match is a reply of that family
// with the wanted identifier whose data lies inside the input.
#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "net/ping/echo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::ping;
  const std::span<const uint8_t> msg(data, size);
  for (Family f : {Family::kIPv4, Family::kIPv6}) {
    for (std::optional<uint16_t> want : {std::optional<uint16_t>(), std::optional<uint16_t>(0x4242)}) {
      auto r = MatchEchoReply(f, msg, want);
      if (!r.ok()) continue;
      HV_CHECK(msg[0] == (f == Family::kIPv4 ? 0 : 129), "a match is an echo reply");
      HV_CHECK(!want || r->id == *want, "a match carries the wanted identifier");
      HV_CHECK(r->data.data() == data + 8 && r->data.size() == size - 8, "the data follows the echo header");
    }
  }
  return 0;
}
