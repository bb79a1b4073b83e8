// Reads arbitrary text as an update hash: what reads writes back as the
// same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/check.h"
#include "qka/aum_hash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  halvern::qka::AUMHash h;
  if (h.UnmarshalText(text)) return 0;
  // 52 characters carry 260 bits; the last 4 are not part of the hash.
  halvern::qka::AUMHash back;
  HV_CHECK(!back.UnmarshalText(h.String()) && back == h, "hash text does not round-trip");
  HV_CHECK(h.String().substr(0, 51) == text.substr(0, 51), "hash text differs");
  return 0;
}
