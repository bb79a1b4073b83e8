// Reads arbitrary bytes as a Retry-After value: no crash, and a wait is
// never negative.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/check.h"
#include "net/acme/acme.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const auto d = acme::ParseRetryAfter(s, Time::Unix(1700000000, 0));
  HV_CHECK(!d || *d >= Duration::zero(), "a wait is never negative");
  return 0;
}
