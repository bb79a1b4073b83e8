// File: platform/wireguard/udp_bind.h
//
// A plain UDP bind over an IPv4 and an IPv6 socket on one port: recvmmsg and
// sendmmsg batches, and UDP GSO/GRO where the kernel offers them, so one
// system call moves a run of equal-sized datagrams.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "platform/wireguard/bind.h"

namespace halvern::wireguard {

class UdpEndpoint final : public Endpoint {
 public:
  explicit UdpEndpoint(netip::AddrPort ap);
  std::string DstToString() const override { return ap_.String(); }
  std::string DstToBytes() const override;
  netip::AddrPort DstAddrPort() const override { return ap_; }
  const struct sockaddr* addr() const { return reinterpret_cast<const struct sockaddr*>(&sa_); }
  socklen_t addr_len() const { return len_; }
  bool is6() const { return sa_.ss_family == AF_INET6; }

 private:
  netip::AddrPort ap_;
  sockaddr_storage sa_{};
  socklen_t len_ = 0;
};

class UdpBind final : public Bind {
 public:
  UdpBind();
  ~UdpBind() override;
  Result<uint16_t> Open(uint16_t port) override;
  Error Close() override;
  Result<size_t> Receive(std::span<RecvPacket> pkts) override;
  Error Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  Result<EndpointPtr> ParseEndpoint(std::string_view s) override;
  size_t BatchSize() override { return 128; }

 private:
  // Marks a call in progress so Close never pulls the descriptors from under
  // it; false when closed.
  bool Enter(int* fd4, int* fd6, int* wake);
  void Leave();
  EndpointPtr EndpointFor(const sockaddr_storage& sa);
  Error SendBatch(int fd, std::span<const std::span<const uint8_t>> bufs, const UdpEndpoint& to);
  // Reads a batch from fd into the slots; false when it would block.
  Result<bool> ReadSlots(int fd);

  Mutex mu_;
  CondVar cv_;
  int fd_ HV_GUARDED_BY(mu_) = -1;
  int fd6_ HV_GUARDED_BY(mu_) = -1;  // -1: no IPv6 here
  int wake_fd_ HV_GUARDED_BY(mu_) = -1;
  int active_ HV_GUARDED_BY(mu_) = 0;
  // Cleared by whichever sender finds the route cannot segment.
  std::atomic<bool> gso_{false};
  bool gro_ = false;

  // Receive-task state.
  struct Slot {
    std::vector<uint8_t> buf;
    size_t len = 0;
    size_t seg = 0;  // GRO segment size; 0: one datagram
    size_t next = 0;
    sockaddr_storage from{};
  };
  std::vector<Slot> slots_;
  size_t slot_next_ = 0, slot_count_ = 0;
  bool prefer6_ = false;  // alternate between the sockets
  Mutex ep_mu_;
  std::map<netip::AddrPort, EndpointPtr> endpoints_ HV_GUARDED_BY(ep_mu_);
};

}  // namespace halvern::wireguard
