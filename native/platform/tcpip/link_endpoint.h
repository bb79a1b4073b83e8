// File: platform/tcpip/link_endpoint.h
//
// The boundary between the stack and whatever carries its IP packets (a TUN
// device, the engine's packet path, an in-memory wire). A link carries whole
// IP packets, no link-layer header.
//
// Toward the stack a link calls `NetworkDispatcher::DeliverNetworkPacket` for
// each received packet, from its own task(s). Toward the link the stack calls
// `WritePackets` with batches, from whichever task produced them, never while
// holding a lock of its own; a link may block there (a full queue) and may
// deliver packets back into the stack from inside the call only if it does so
// on another task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "platform/tcpip/packet_buffer.h"

namespace halvern::tcpip {

class NetworkDispatcher {
 public:
  virtual ~NetworkDispatcher() = default;
  // One received packet; `protocol` is kEtherTypeIPv4/IPv6, or 0 to take the
  // version from the first byte. The dispatcher takes its own reference when it
  // keeps the buffer.
  virtual void DeliverNetworkPacket(uint16_t protocol, const PacketBufferPtr& pkt) = 0;
};

// Capability bits of a link.
enum LinkCapability : uint32_t {
  // Received packets arrive with verified checksums (the stack skips checks).
  kCapRxChecksumOffload = 1 << 0,
  // The link completes the TCP checksum of an outgoing packet marked
  // `checksum_partial`, as a device with checksum offload does: the stack
  // leaves only the pseudo-header's sum in it and skips a pass over the data.
  kCapTxChecksumOffload = 1 << 1,
  // The link cuts an outgoing TCP segment marked with a `gso_size` into
  // segments of that much data each, as a device with TCP segmentation
  // offload does, completing their checksums (it has kCapTxChecksumOffload
  // too): the stack hands over up to 64 KiB of a connection's data as one
  // packet and pays its per-segment work once for all of it.
  kCapTxSegmentationOffload = 1 << 2,
};

class LinkEndpoint {
 public:
  virtual ~LinkEndpoint() = default;

  // Largest IP packet the link carries.
  virtual uint32_t MTU() const = 0;
  virtual uint32_t Capabilities() const { return 0; }
  // Starts (or, with nullptr, stops) delivery to d. After Attach(nullptr)
  // returns, no delivery is in progress and none will start.
  virtual void Attach(NetworkDispatcher* d) = 0;
  // Sends packets in order. Returns how many were taken; the link keeps its
  // own references. An error with nothing taken means the link is closed or
  // broken.
  virtual Result<size_t> WritePackets(std::span<const PacketBufferPtr> pkts) = 0;
  // Stops the link; pending packets are dropped.
  virtual void Close() {}
};

}  // namespace halvern::tcpip
