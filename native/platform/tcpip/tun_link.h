// File: platform/tcpip/tun_link.h
//
// `TunLink`: a Linux TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI) as the
// stack's link. Where the kernel allows, the device carries a virtio-net
// header with checksum and TCP segmentation offload: the kernel hands over
// TCP data in segments of up to 64 KiB with the checksum left to the device,
// so one read moves what would otherwise take dozens, and the stack takes
// such a segment whole; the other way, a connection's consecutive segments
// leave joined the same way (tun_gso.h). A reader task reads the device in
// batches until it would block and hands the packets to a few worker tasks by
// flow (flow_dispatch.h), so that the per-connection work never holds up the
// device queue; while a worker is behind the reader waits and the kernel's
// device queue takes the excess. The first Attach starts them all before it
// returns. The reader ends when the descriptor fails or on Close, which
// returns once the reader and its workers have ended.
//
// Large segments for the kernel to cut (gso_size) go to a writer task that
// Attach starts too, through a queue, when that task is idle: a TUN write
// carries the kernel's whole receive path for up to 64 KiB, which thus runs
// beside the sender that produced it rather than on it. Everything else is
// written at once by the task that hands it over: other packets without a
// hand-off's delay (what a connection recovering from loss is paced by), and
// large segments while the writer task is busy, so that many connections
// still write side by side. Packets of a flow that has packets in the
// writer task's hands queue behind them, so that each connection's segments
// keep their order. The queue is bounded (kTxQueueBytes); a sender that
// finds it full waits, as it does while the device queue is full.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "net/netio/fd.h"
#include "platform/tcpip/flow_dispatch.h"
#include "platform/tcpip/link_endpoint.h"
#include "runtime/task.h"

namespace halvern::tcpip {

// How long a write retries a device that answers ENOBUFS before the packet
// counts as lost.
inline constexpr Duration kFullDeviceWait = kSecond;
// The packet bytes writers may queue for the writer task before they wait.
inline constexpr size_t kTxQueueBytes = size_t{256} << 10;

class TunLink final : public LinkEndpoint {
 public:
  // Creates (or attaches to) the TUN interface `name` ("" lets the kernel
  // pick one; name() tells which). Needs CAP_NET_ADMIN. `offloads` asks for
  // the virtio-net header with checksum and segmentation offload.
  static Result<std::shared_ptr<TunLink>> Open(const std::string& name, uint32_t mtu = 1500, bool offloads = true);
  ~TunLink() override;

  const std::string& name() const { return name_; }
  bool offloads() const { return vnet_; }

  uint32_t MTU() const override { return mtu_; }
  // With the virtio-net header the kernel completes partial TCP checksums and
  // cuts large segments.
  uint32_t Capabilities() const override {
    return vnet_ ? uint32_t{kCapTxChecksumOffload | kCapTxSegmentationOffload} : 0;
  }
  void Attach(NetworkDispatcher* d) override;
  Result<size_t> WritePackets(std::span<const PacketBufferPtr> pkts) override;
  void Close() override;

  uint64_t read_packets() const { return read_packets_.load(std::memory_order_relaxed); }
  // Times the reader waited for a worker that was behind.
  uint64_t rx_waits() const { return rx_waits_.load(std::memory_order_relaxed); }
  // Packets the kernel refused on write (the interface down or gone).
  uint64_t tx_errors() const { return tx_errors_.load(std::memory_order_relaxed); }
  // Writes that found the device queue full and waited for room.
  uint64_t tx_waits() const { return tx_waits_.load(std::memory_order_relaxed); }

  // Wraps a non-blocking descriptor that carries one IP packet per read and
  // write as a TUN device does (no virtio-net header): a device made
  // elsewhere, or a socket pair standing in for one in tests.
  static Result<std::shared_ptr<TunLink>> Adopt(int fd, std::string name, uint32_t mtu = 1500);

 private:
  TunLink(std::shared_ptr<netio::Fd> fd, std::string name, uint32_t mtu, bool vnet)
      : fd_(std::move(fd)), name_(std::move(name)), mtu_(mtu), vnet_(vnet) {}
  void ReadLoop(FlowDispatcher& flows);
  // Writes what writers queue until Close.
  void WriteLoop() HV_EXCLUDES(tx_mu_);
  // Writes pkts to the device in order; how many it took (written or lost),
  // fewer once the link has closed.
  size_t WriteNow(std::span<const PacketBufferPtr> pkts);
  // Drops what is queued; writers get an error from now on.
  void CloseTxQueue() HV_EXCLUDES(tx_mu_);
  // Writes one packet, or a run of segments joined into one (vnet only);
  // the syscall's result, with errno set on failure.
  ssize_t WriteRun(int fd, std::span<const PacketBufferPtr> run) const;
  // Writes the run once the full device queue (errno `full`) has room,
  // within kFullDeviceWait for ENOBUFS; false when it is lost, an error
  // when the link closed.
  Result<bool> WriteWhenRoom(std::span<const PacketBufferPtr> run, int full);
  void Deliver(const PacketBufferPtr& p) HV_EXCLUDES(attach_mu_);
  // One packet as read (after any virtio-net header) in a buffer of its size.
  PacketBufferPtr Take(const uint8_t* p, size_t n) const;

  const std::shared_ptr<netio::Fd> fd_;
  const std::string name_;
  const uint32_t mtu_;
  const bool vnet_;
  RWMutex attach_mu_;
  NetworkDispatcher* dispatcher_ HV_GUARDED_BY(attach_mu_) = nullptr;
  Mutex mu_;
  bool started_ HV_GUARDED_BY(mu_) = false;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  // Made by the first Attach, before the reader starts; the reader's alone
  // until Close has joined it.
  std::unique_ptr<FlowDispatcher> flows_;
  Task reader_;
  Mutex tx_mu_;
  CondVar tx_ready_;  // packets queued, or closed
  CondVar tx_room_;   // the queue has room, or closed
  std::vector<PacketBufferPtr> tx_queue_ HV_GUARDED_BY(tx_mu_);
  size_t tx_queued_bytes_ HV_GUARDED_BY(tx_mu_) = 0;
  bool tx_writing_ HV_GUARDED_BY(tx_mu_) = false;  // the writer task holds a batch
  // Packets queued or being written by the writer task, by flow (FlowHash;
  // flows that share a slot just wait for one another).
  static constexpr size_t kTxFlowSlots = 256;
  static size_t TxFlowSlot(const PacketBuffer& p);
  uint32_t tx_flows_[kTxFlowSlots] HV_GUARDED_BY(tx_mu_) = {};
  bool tx_closed_ HV_GUARDED_BY(tx_mu_) = false;
  Task writer_;
  std::atomic<uint64_t> read_packets_{0};
  std::atomic<uint64_t> rx_waits_{0};
  std::atomic<uint64_t> tx_errors_{0};
  std::atomic<uint64_t> tx_waits_{0};
};

}  // namespace halvern::tcpip
