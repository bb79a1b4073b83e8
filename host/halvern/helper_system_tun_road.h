// File: host/halvern/helper_system_tun_road.h
//
// `HelperSystemTunRoad`: `up` in system-TUN mode. The helper (made current
// first) opens a TUN device with MTU 1280 and the bridge starts on its
// descriptor with MTU 0, keeping that MTU. The bridge owns the descriptor
// from the start call on and closes it on every failure; only when there is
// no bridge to hand it to does this close it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "host/halvern/system_helper.h"
#include "host/halvern/system_tun_road.h"

namespace velmora::core {

inline constexpr int64_t kSystemTunMTU = 1280;

class HelperSystemTunRoad final : public SystemTunRoad {
 public:
  explicit HelperSystemTunRoad(std::shared_ptr<SystemHelper> helper) : helper_(std::move(helper)) {}
  TunStartOutcome Start(EmbeddedQvCore& core, const TunStartRequest& request) override;

 private:
  const std::shared_ptr<SystemHelper> helper_;
};

}  // namespace velmora::core
