// File: host/halvern/system_tun_road.h
//
// `SystemTunRoad`: how `up` starts the engine on a TUN device of the system,
// opened by the privileged helper, instead of the engine's userspace stack.
// `NoSystemTunRoad` stands in while no helper is wired: every start is
// refused as a helper that is not there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/halvern/channel_error.h"
#include "host/halvern/embedded_qv_core.h"

namespace velmora::core {

struct TunStartRequest {
  std::string control_url;
  std::string auth_key;
  std::string hostname;
};

struct TunStartOutcome {
  int32_t tun_fd = -1;                // the adopted descriptor, on success
  std::optional<ChannelError> error;  // what `up` replies, on failure
};

class SystemTunRoad {
 public:
  virtual ~SystemTunRoad() = default;
  // Opens the device through the helper and starts the bridge of core on it.
  // Blocks (helper round trips, the bridge's start); runs on the lifecycle
  // lane, so starts and stops keep the order they arrived in. The descriptor
  // is closed exactly once: by the bridge once it adopted it, else here. The
  // caller records a successful start in core (tun_fd, network watcher).
  virtual TunStartOutcome Start(EmbeddedQvCore& core, const TunStartRequest& request) = 0;
};

class NoSystemTunRoad final : public SystemTunRoad {
 public:
  TunStartOutcome Start(EmbeddedQvCore&, const TunStartRequest&) override {
    // 3: the helper's service is not found.
    return {-1, ChannelError{"helper_error", "helper daemon not enabled (SMAppService status 3)"}};
  }
};

}  // namespace velmora::core
