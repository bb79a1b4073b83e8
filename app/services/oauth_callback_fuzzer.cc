#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/services/google_oauth.h"

// Any bytes as the head of a request to the loopback listener: no crash,
// and parameters only for a request line with a target that begins with '/'.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto params = velmora::services::CallbackParams(head);
  if (params && head.find(" /") == std::string_view::npos) __builtin_trap();
  return 0;
}
