// File: platform/tcpip/flow_dispatch.h
//
// `FlowDispatcher`: spreads received packets over a few worker tasks so that
// a link's reader only reads. Packets of one flow (addresses, protocol and,
// for TCP and UDP, ports) always go to the same worker, so their order is
// kept. Each worker queue holds at most `kQueuePackets`; beyond that packets
// are dropped, as a NIC drops when its ring is full.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "platform/tcpip/packet_buffer.h"
#include "runtime/task.h"

namespace halvern::tcpip {

class FlowDispatcher {
 public:
  static constexpr size_t kQueuePackets = 8192;

  using Deliver = std::function<void(const PacketBufferPtr&)>;

  // Calls `deliver` from `workers` tasks.
  FlowDispatcher(Deliver deliver, size_t workers);
  // Stops the workers; queued packets are dropped.
  ~FlowDispatcher();

  // Queues a packet for its flow's worker; the worker is woken by Flush.
  void Add(PacketBufferPtr p);
  // Wakes the workers that got packets since the last Flush.
  void Flush();

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Worker {
    Mutex mu;
    CondVar cv;
    std::deque<PacketBufferPtr> queue HV_GUARDED_BY(mu);
    bool stop HV_GUARDED_BY(mu) = false;
    std::vector<PacketBufferPtr> pending;  // the adder's batch, not yet queued
    Task task;
  };
  void Run(Worker& w);

  const Deliver deliver_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<uint64_t> dropped_{0};
};

// A hash of the packet's flow (0 for anything too short to tell).
size_t FlowHash(std::span<const uint8_t> ip);

}  // namespace halvern::tcpip
