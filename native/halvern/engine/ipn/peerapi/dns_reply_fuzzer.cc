// The JSON reply writer over arbitrary DNS responses: always one line of
// JSON, an array or an error object.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipn/peerapi/doh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::peerapi;
  const std::string out = prettyDNSReply(std::span<const uint8_t>(data, size));
  if (out.empty() || out.back() != '\n') std::abort();
  if (out.front() != '[' && !out.starts_with("{\"Error\":")) std::abort();
  if (out.find('\n') != out.size() - 1) std::abort();
  // The query builder takes any name and type without crashing.
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)dnsQueryForName(text, text.substr(0, 4));
  return 0;
}
