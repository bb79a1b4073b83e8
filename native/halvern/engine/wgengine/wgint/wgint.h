// File: wgengine/wgint/wgint.h
//
// Per-peer counters of the WireGuard device, read atomically.
#pragma once

#include <cstdint>
#include <memory>

#include "base/time.h"
#include "platform/wireguard/device.h"

namespace halvern::wgint {

class Peer {
 public:
  explicit Peer(std::shared_ptr<wireguard::Peer> p) : p_(std::move(p)) {}
  // The zero time when the peer never completed a handshake.
  Time LastHandshake() const;
  uint64_t RxBytes() const { return p_->RxBytes(); }
  uint64_t TxBytes() const { return p_->TxBytes(); }

 private:
  std::shared_ptr<wireguard::Peer> p_;
};

}  // namespace halvern::wgint
