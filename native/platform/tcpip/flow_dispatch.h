// File: platform/tcpip/flow_dispatch.h
//
// `FlowDispatcher`: spreads received packets over a few worker tasks so that
// a link's reader only reads. Packets of one flow (addresses, protocol and,
// for TCP and UDP, ports) always go to the same worker, so their order is
// kept. Each worker queue holds at most `kQueuePackets` and `kQueueBytes` of
// buffer storage (GSO packets run to 64 KiB, so a count alone bounds little,
// and the storage is what the process pays); a reader that finds its
// worker's queue full waits in Flush until the worker has taken the queue, so
// a worker that is briefly behind slows the reader down instead of losing
// packets, and the link's own queue (the kernel's, for a TUN) fills and drops
// where senders see it.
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
  static constexpr size_t kQueueBytes = 8 << 20;

  using Deliver = std::function<void(const PacketBufferPtr&)>;

  // Calls `deliver` from `workers` tasks.
  FlowDispatcher(Deliver deliver, size_t workers);
  // Stops the workers; queued packets are dropped.
  ~FlowDispatcher();

  // Add and Flush belong to one task, the reader.
  // Notes a packet for its flow's worker; Flush queues it.
  void Add(PacketBufferPtr p);
  // Queues the packets added since the last Flush and wakes their workers;
  // blocks while a worker's queue is full.
  void Flush();

  // Times Flush waited for a worker to make room.
  uint64_t reader_waits() const { return reader_waits_.load(std::memory_order_relaxed); }

 private:
  struct Worker {
    Mutex mu;
    CondVar cv;     // the worker waits for packets
    CondVar space;  // the reader waits for room
    std::deque<PacketBufferPtr> queue HV_GUARDED_BY(mu);
    size_t queue_bytes HV_GUARDED_BY(mu) = 0;
    bool stop HV_GUARDED_BY(mu) = false;
    std::vector<PacketBufferPtr> pending;  // the adder's batch, not yet queued
    Task task;
  };
  void Run(Worker& w);

  const Deliver deliver_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<uint64_t> reader_waits_{0};
};

// A hash of the packet's flow (0 for anything too short to tell).
size_t FlowHash(std::span<const uint8_t> ip);

}  // namespace halvern::tcpip
