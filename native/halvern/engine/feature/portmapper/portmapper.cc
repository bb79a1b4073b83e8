/*
 * Puts the port-mapping client factory into its hook, at most once per process, and leaves the
 * hook alone when registration is refused.
 */
#include "feature/portmapper/portmapper.h"

#include <mutex>

#include "feature/feature.h"
#include "net/portmapper/client.h"
#include "net/portmapper/portmappertype/portmappertype.h"

namespace halvern::portmapper {

void InitFeature() {
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr std::string_view kName = "portmapper";
    if (!feature::Register(kName)) return;
    portmappertype::HookNewPortMapper.Set(NewClientForHook, kName);
  });
}

}  // namespace halvern::portmapper
