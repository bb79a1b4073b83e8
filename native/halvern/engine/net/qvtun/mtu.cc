// File: net/qvtun/mtu.cc
#include "net/qvtun/mtu.h"

#include <algorithm>

#include "envknob/envknob.h"
#include "net/qvtun/wrapper.h"

namespace halvern::qvtun {

// A debug override replaces the 1280 default: 9000 passes unchanged, while 70000 is cut down to
// 65495, the value of kMaxPacketSize.
uint32_t DefaultTUNMTU() {
  constexpr uint32_t kDefault = 1280;
  auto [v, ok] = envknob::LookupUintSized("QV_DEBUG_MTU", 10, 32);
  if (!ok) return kDefault;
  return static_cast<uint32_t>(std::min<uint64_t>(v, kMaxPacketSize));
}

}  // namespace halvern::qvtun
