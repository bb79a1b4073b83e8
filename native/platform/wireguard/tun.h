// File: platform/wireguard/tun.h
//
// The TUN device the engine supplies: batched reads and writes of IP packets
// at an offset (room the device uses for its message header), MTU, up/down
// events and close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "runtime/chan.h"

namespace halvern::wireguard {

enum TunEvent : int {
  kTunEventUp = 1,
  kTunEventDown = 2,
  kTunEventMTUUpdate = 4,
};

class Tun {
 public:
  virtual ~Tun() = default;
  // Reads up to bufs.size() packets, each placed at bufs[i] + offset with its
  // length in sizes[i]; blocks until at least one, or returns 0 when woken by
  // WakeRead; an error after Close. Each buffer holds at least offset + the
  // largest packet the device may deliver.
  virtual Result<size_t> Read(std::span<uint8_t* const> bufs, std::span<size_t> sizes, size_t offset) = 0;
  // Makes a Read that waits, or else the next one, return 0 packets at once:
  // the reader has other packets to send (a wake-up per Read, not a queue).
  virtual void WakeRead() = 0;
  // Writes the packets bufs[i][offset:]; may coalesce them, and reorder
  // packets of different flows. Returns how many were taken.
  virtual Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
  virtual Result<int> MTU() = 0;
  virtual Result<std::string> Name() = 0;
  // Up/down events (bits of TunEvent); closed when the device closes.
  virtual Chan<int> Events() = 0;
  // Packets one Read or Write may move.
  virtual size_t BatchSize() = 0;
  virtual Error Close() = 0;
};

}  // namespace halvern::wireguard
