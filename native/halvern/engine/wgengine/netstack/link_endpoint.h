// File: wgengine/netstack/link_endpoint.h
//
// `linkEndpoint`: NIC 1 of the glue's stack. What the stack sends is put on
// one of three bounded queues chosen by `outboundQueueRouter` (1 toward the
// mesh, 2 toward the host, 3 back into the stack); a full queue blocks the
// stack's writer until an injection task makes room. Received packets enter
// through `injectInbound` already checksum-verified.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/mutex.h"
#include "base/result.h"
#include "net/packet/packet.h"
#include "platform/tcpip/link_endpoint.h"
#include "platform/tcpip/packet_buffer.h"
#include "runtime/chan.h"
#include "runtime/context.h"

namespace halvern::netstack {

inline constexpr int kOutboundQueueLimit = 4;
inline constexpr size_t kQueueCapacity = 512;

class queue {
 public:
  queue() : c_(kQueueCapacity), closedCh_(0) {}
  // ErrClosedForSend once closed, also for a writer that was waiting.
  Error Write(const tcpip::PacketBufferPtr& pkt) HV_EXCLUDES(mu_);
  // Null at the end of ctx, or when closed and empty.
  tcpip::PacketBufferPtr ReadContext(const Context& ctx);
  // Wakes waiting writers, then refuses new ones.
  void Close() HV_EXCLUDES(mu_);
  // Releases what is left once closed; returns how many.
  int Drain();
  size_t Len() const { return c_.Len(); }

 private:
  Chan<tcpip::PacketBufferPtr> c_;
  std::once_flag closeOnce_;
  DoneChan closedCh_;
  RWMutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
};

// Also the dispatcher a batch's coalescer delivers to: a delivery after
// Attach(nullptr) is dropped.
class linkEndpoint final : public tcpip::LinkEndpoint, public tcpip::NetworkDispatcher {
 public:
  using Router = std::function<int(const tcpip::PacketBufferPtr&)>;
  linkEndpoint(uint32_t mtu, Router router);

  // Fixed at creation; read without the lock, since the stack asks while
  // holding its own locks and deliveries hold ours.
  uint32_t MTU() const override { return mtu_; }
  uint32_t Capabilities() const override { return tcpip::kCapRxChecksumOffload; }
  void Attach(tcpip::NetworkDispatcher* d) override HV_EXCLUDES(mu_);
  Result<size_t> WritePackets(std::span<const tcpip::PacketBufferPtr> pkts) override;
  // Detaches, closes the queues and drops what they hold.
  void Close() override;

  // Null at the end of ctx or once queue n is closed and empty.
  tcpip::PacketBufferPtr ReadContext(const Context& ctx, int n);
  // Verifies and delivers one received packet; dropped without a dispatcher
  // or when malformed. Returns whether it was delivered.
  bool injectInbound(packet::Parsed& p) HV_EXCLUDES(mu_);
  // A verified packet (from a coalescer) to the stack, when attached.
  void DeliverNetworkPacket(uint16_t protocol, const tcpip::PacketBufferPtr& pkt) override HV_EXCLUDES(mu_);
  // Delivers a copy of a packet the stack sent to itself; releases pkt.
  bool DeliverLoopback(tcpip::PacketBufferPtr pkt) HV_EXCLUDES(mu_);
  // Closes queues 1 to 3 (waking blocked writers) without detaching.
  void CloseQueues();
  int Drain();
  queue& outboundQueue(int n) { return *queues_[static_cast<size_t>(n)]; }

 private:
  const Router router_;
  mutable RWMutex mu_;
  tcpip::NetworkDispatcher* dispatcher_ HV_GUARDED_BY(mu_) = nullptr;
  const uint32_t mtu_;
  std::array<std::unique_ptr<queue>, kOutboundQueueLimit> queues_;
};

}  // namespace halvern::netstack
