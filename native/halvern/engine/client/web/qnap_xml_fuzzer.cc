// Arbitrary answers of the QNAP login service: they decode or fail, never
// crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/web/web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)halvern::web::parseQNAPAuthResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
