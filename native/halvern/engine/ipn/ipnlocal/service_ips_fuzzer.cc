// The "service-host" capability comes from the coordination server: its
// values must decode or fail cleanly, and every address they name must end
// up in the local set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ipn/ipnlocal/reconfig.h"
#include "types/wire/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A NUL separates the capability's values.
  std::vector<corvcfg::RawMessage> values;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\0', start);
    values.emplace_back(std::string(text.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  corvcfg::Node self;
  self.ID = 1;
  self.CapMap = corvcfg::NodeCapMap{{corvcfg::nodecap::Cap("service-host"), values}};
  prefixtable::IPSet::Builder b;
  const Error err = ipnlocal::addServiceIPs(b, corvcfg::NodeView(self));
  const prefixtable::IPSet set = std::move(b).Build();
  if (err) return 0;
  for (const auto& v : values) {
    corvcfg::ServiceIPMappings m;
    if (wire::Unmarshal(v.str(), &m)) std::abort();
    for (const auto& [name, addrs] : m) {
      if (!addrs) continue;
      for (const auto& a : *addrs) {
        if (a.IsValid() && !set.Contains(a.WithZone(""))) std::abort();
      }
    }
  }
  return 0;
}
