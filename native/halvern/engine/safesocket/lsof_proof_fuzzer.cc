// Parses arbitrary lsof output: no crash; a proof is found only after the
// marker, and its token ends at its line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/check.h"
#include "safesocket/safesocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kMarker = "grp/sameuserproof-";
  Result<safesocket::PortToken> pt = safesocket::ParseLsofProof(in, kMarker);
  if (!pt.ok()) return 0;
  HV_CHECK(pt->port >= 0, "a port has no sign");
  HV_CHECK(in.find(kMarker) != std::string_view::npos, "a proof follows the marker");
  HV_CHECK(pt->token.find('\n') == std::string::npos, "a token ends at its line");
  return 0;
}
