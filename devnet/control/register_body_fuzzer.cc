#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devnet/control/server.h"
#include "types/wire/codec.h"

using namespace halvern;

// Any body: an error, or a request with a node key whose JSON reads back
// to the same request.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<corvcfg::RegisterRequest> r =
      devcontrol::ParseRegisterBody(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok()) return 0;
  if (r->NodeKey.IsZero()) __builtin_trap();
  Result<std::string> json = wire::Marshal(*r);
  if (!json.ok()) return 0;
  Result<corvcfg::RegisterRequest> again = devcontrol::ParseRegisterBody(*json);
  if (!again.ok()) __builtin_trap();
  Result<std::string> json2 = wire::Marshal(*again);
  if (!json2.ok() || *json2 != *json) __builtin_trap();
  return 0;
}
