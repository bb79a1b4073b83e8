// File: platform/wireguard/linux_tun.h
//
// A Linux TUN device (/dev/net/tun) with the kernel's segmentation offloads:
// reads may carry one large TCP or UDP packet that is cut into MTU-sized
// packets here, and writes join runs of one TCP flow, or of equal datagrams
// of one UDP flow where the kernel takes them, into one large packet.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "net/netio/fd.h"
#include "platform/wireguard/offload.h"
#include "platform/wireguard/tun.h"
#include "runtime/task.h"

namespace halvern::wireguard {

class LinuxTun final : public Tun {
 public:
  // Creates (or attaches to) the interface `name` in the calling thread's
  // network namespace. `offloads` asks for TSO and checksum offload.
  static Result<std::shared_ptr<LinuxTun>> Create(const std::string& name, int mtu, bool offloads = true);
  ~LinuxTun() override;

  Result<size_t> Read(std::span<uint8_t* const> bufs, std::span<size_t> sizes, size_t offset) override;
  void WakeRead() override;
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  Result<int> MTU() override;
  Result<std::string> Name() override { return name_; }
  Chan<int> Events() override { return events_; }
  size_t BatchSize() override { return 128; }
  Error Close() override;
  bool offloads() const { return vnet_; }
  // Writes that joined several packets into one.
  uint64_t joined_writes() const { return joined_writes_.load(std::memory_order_relaxed); }

 private:
  LinuxTun() = default;
  // Reads what the device has (at least one packet) into bufs; the reader's
  // state carries a large packet's remaining segments to the next call.
  // `woke`: the call follows a wait, so one read's packets are returned
  // without asking for more.
  ssize_t ReadSome(int fd, std::span<uint8_t* const> bufs, std::span<size_t> sizes, size_t offset, bool woke);
  // Writes one packet given in pieces.
  Error WritePacket(std::span<const iovec> pieces);
  void WatchEvents();

  // Close wakes whoever waits on these, and they are closed once nobody uses
  // them; the netlink socket is absent where it cannot be opened.
  std::shared_ptr<netio::Fd> fd_;
  std::shared_ptr<netio::Fd> ctl_fd_;  // a socket in the device's namespace, for MTU and flags
  std::shared_ptr<netio::Fd> nl_fd_;
  std::string name_;
  bool vnet_ = false;
  Chan<int> events_{16};

  // Reader state: a large packet being handed out segment by segment.
  std::vector<uint8_t> rbuf_;
  VirtioNetHdr rhdr_{};
  size_t rlen_ = 0, rnext_ = 0, rcount_ = 0;
  bool drained_ = false;  // the last read ended on an empty device
  std::atomic<bool> woken_{false};
  // Writer state.
  Mutex wmu_;
  std::array<uint8_t, WriteCoalescer::kMaxJoinedHeader> whdr_ HV_GUARDED_BY(wmu_);
  WriteCoalescer coalescer_ HV_GUARDED_BY(wmu_);
  std::vector<WriteCoalescer::Write> plan_ HV_GUARDED_BY(wmu_);
  std::vector<std::span<const uint8_t>> pkts_ HV_GUARDED_BY(wmu_);
  std::vector<std::span<const uint8_t>> pieces_ HV_GUARDED_BY(wmu_);
  std::vector<iovec> iov_ HV_GUARDED_BY(wmu_);

  std::atomic<uint64_t> joined_writes_{0};
  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  Task events_task_;
};

}  // namespace halvern::wireguard
