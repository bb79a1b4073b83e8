// Decodes arbitrary text as a wrapped pre-auth key: never crashes, and the
// auth key it yields never holds the wrapped part.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/check.h"
#include "qka/wrapped_authkey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const halvern::qka::WrappedAuthkey w = halvern::qka::DecodeWrappedAuthkey(text, {});
  HV_CHECK(w.authkey.find("--QL") == std::string::npos, "auth key keeps the wrapped part");
  HV_CHECK(!(w.wrapped && w.malformed), "wrapped and malformed");
  HV_CHECK(w.wrapped == (w.sig != nullptr), "signature without wrapping");
  return 0;
}
