// File: platform/tcpip/memory_link.h
//
// `MemoryLink`: one end of an in-memory wire joining two stacks in one
// process. What one end writes is queued for the other end.
//
// Two delivery modes:
//  - automatic (default): each end runs a task that delivers its queue;
//  - manual: nothing moves until a test calls `Pump`, which delivers on the
//    calling task until both queues are empty. With a fake clock this makes a
//    two-stack test fully deterministic.
// A filter on the sending side can drop, inspect or alter packets (loss and
// fault injection in tests).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "base/mutex.h"
#include "platform/tcpip/link_endpoint.h"
#include "runtime/task.h"

namespace halvern::tcpip {

class MemoryLink final : public LinkEndpoint, public std::enable_shared_from_this<MemoryLink> {
 public:
  struct Options {
    uint32_t mtu = 1500;
    bool manual = false;
    // Queue limit per direction; writes beyond it drop the packet (as a full
    // device queue would).
    size_t queue_limit = 4096;
  };
  // Returns the two ends of one wire.
  static std::pair<std::shared_ptr<MemoryLink>, std::shared_ptr<MemoryLink>> Pair(Options opts);
  static std::pair<std::shared_ptr<MemoryLink>, std::shared_ptr<MemoryLink>> Pair() { return Pair(Options{}); }
  ~MemoryLink() override;

  // Called for each packet this end writes; returning false drops it.
  using Filter = std::function<bool(const PacketBufferPtr&)>;
  void SetFilter(Filter f) HV_EXCLUDES(mu_);

  // Manual mode: delivers queued packets of both ends on this task until both
  // queues stay empty; returns how many were delivered.
  size_t Pump();
  // Packets queued toward this end.
  size_t Pending() HV_EXCLUDES(mu_);
  // Packets written by this end (after the filter).
  uint64_t PacketsSent() HV_EXCLUDES(mu_);

  uint32_t MTU() const override { return opts_.mtu; }
  void Attach(NetworkDispatcher* d) override;
  Result<size_t> WritePackets(std::span<const PacketBufferPtr> pkts) override;
  void Close() override;

 private:
  explicit MemoryLink(Options o) : opts_(o) {}
  void Enqueue(const PacketBufferPtr& p) HV_EXCLUDES(mu_);
  // Delivers up to `max` queued packets; returns how many.
  size_t DeliverSome(size_t max);
  void RunDelivery();

  const Options opts_;
  std::weak_ptr<MemoryLink> peer_;
  RWMutex attach_mu_;  // held shared while delivering
  NetworkDispatcher* dispatcher_ HV_GUARDED_BY(attach_mu_) = nullptr;
  Mutex mu_;
  CondVar cv_;
  std::deque<PacketBufferPtr> inbox_ HV_GUARDED_BY(mu_);
  Filter filter_ HV_GUARDED_BY(mu_);
  uint64_t sent_ HV_GUARDED_BY(mu_) = 0;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  Task task_;
};

}  // namespace halvern::tcpip
