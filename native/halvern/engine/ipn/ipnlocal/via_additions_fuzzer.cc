// Outside text from the environment: parsing must not crash, and whatever
// it accepts must never open the targets that are never forwarded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipn/ipnlocal/dns_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [set, err] = ipnlocal::generateViaTargetAdditions(text);
  if (!set) return 0;
  for (const char* never : {"127.0.0.1", "127.255.255.255", "0.0.0.0", "255.255.255.255", "100.64.0.1"}) {
    if (set->Contains(netip::MustParseAddr(never)) ||
        ipnlocal::viaTargetAllowedWith(netip::MustParseAddr(never), set)) {
      std::abort();
    }
  }
  for (const auto& r : set->Ranges()) {
    if (!r.From().Is4()) std::abort();
  }
  return 0;
}
