// Parses arbitrary Accept-Encoding headers: a chosen encoding must be one
// the header accepts with a positive weight, directly or by wildcard.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qvweb/compserve/compserve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::compserve;
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const AcceptEncoding accept = ParseAcceptEncoding(header);
  for (const auto& [coding, weight] : accept.weights) {
    if (coding.empty()) std::abort();
  }
  const std::optional<size_t> pick = Negotiate(header, DefaultEncodings());
  if (!pick) return 0;
  if (*pick >= DefaultEncodings().size()) std::abort();
  auto it = accept.weights.find(DefaultEncodings()[*pick].token);
  const double w = it != accept.weights.end() ? it->second : accept.wildcard.value_or(0);
  if (!(w > 0)) std::abort();
  return 0;
}
