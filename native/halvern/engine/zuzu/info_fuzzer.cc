// Parses arbitrary text as the handshake's JSON records: no crash, and a
// client info that parses writes back to one that parses equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/check.h"
#include "zuzu/info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zuzu::ParseServerInfo(text);
  auto ci = zuzu::ParseClientInfo(text);
  if (!ci.ok()) return 0;
  auto back = zuzu::ParseClientInfo(ci->MarshalJSON());
  HV_CHECK(back.ok() && back->Equal(*ci), "a client info round-trips");
  return 0;
}
