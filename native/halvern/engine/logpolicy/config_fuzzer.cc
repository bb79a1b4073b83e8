// Decodes arbitrary bytes as a log configuration: never crashes, and what
// decodes encodes to a text that decodes to the same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logpolicy/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  Result<logpolicy::Config> c = logpolicy::ConfigFromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c.ok()) return 0;
  (void)c->Validate("fuzz");
  Result<logpolicy::Config> again = logpolicy::ConfigFromBytes(c->ToBytes());
  if (!again.ok() || again->Collection != c->Collection || again->PrivateID != c->PrivateID ||
      again->PublicID != c->PublicID) {
    std::abort();
  }
  return 0;
}
