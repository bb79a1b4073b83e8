// Feeds arbitrary bytes as the key endpoint's answer. Nothing may crash; an
// answer that parses gives keys that print and parse back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/controlclient/server_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  Result<corvcfg::OverTLSPublicKeyResponse> keys =
      controlclient::parseServerKeys(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!keys.ok()) return 0;
  for (const key::MachinePublic& k : {keys->LegacyPublicKey, keys->PublicKey}) {
    key::MachinePublic back;
    if (back.UnmarshalText(k.String()) || !(back == k)) abort();
  }
  return 0;
}
