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
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "net/netio/fd.h"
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
  Result<BindOpened> Open(uint16_t port) override;
  Error Close() override;
  Error Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep, size_t offset) override;
  Result<EndpointPtr> ParseEndpoint(std::string_view s) override;
  size_t BatchSize() override { return 128; }
  bool FilterFloods(const std::optional<FloodFilter>& f) override;

 private:
  // The open sockets. A call holds them, so Close never pulls a descriptor
  // from under it: each closes when its last call returns.
  struct Sockets {
    std::shared_ptr<netio::Fd> v4;
    std::shared_ptr<netio::Fd> v6;  // null: no IPv6 here
    // An epoll descriptor holding both sockets and `closing`: Receive waits
    // in it, and the wait itself says which socket is readable.
    std::shared_ptr<netio::Fd> ready;
    // An eventfd Close raises to end that wait.
    std::shared_ptr<netio::Fd> closing;
  };
  // The bits of unread_, and the descriptors' tags in the epoll descriptor.
  static constexpr uint32_t kRead4 = 1, kRead6 = 2, kClosing = 4;

  // False when closed.
  bool Current(Sockets* s);
  Result<size_t> Receive(std::span<RecvPacket> pkts);
  EndpointPtr EndpointFor(const netip::AddrPort& ap);
  // Adds the readable sockets to unread_, waiting up to `timeout_ms` (-1:
  // until one is, or the bind closes).
  Error LookForReadable(const Sockets& s, int timeout_ms) HV_REQUIRES(recv_mu_);
  // Reads a batch from the next socket of unread_: the slots filled, or -1
  // with errno (EAGAIN: none of them had anything).
  ssize_t ReadUnread(const Sockets& s, std::span<RecvPacket> pkts) HV_REQUIRES(recv_mu_);

  // Puts filter_ on both sockets, or takes any filter off; false when a
  // socket refused the filter.
  bool ApplyFilterLocked() HV_REQUIRES(mu_);

  Mutex mu_;
  Sockets sockets_ HV_GUARDED_BY(mu_);
  std::optional<FloodFilter> filter_ HV_GUARDED_BY(mu_);  // kept across a reopen
  bool filter_applied_ HV_GUARDED_BY(mu_) = true;
  // Cleared by whichever sender finds the route cannot segment.
  std::atomic<bool> gso_{false};

  // Held by the Receive in progress; Open waits for it to end (Close wakes
  // it) before starting afresh.
  Mutex recv_mu_;
  std::vector<netip::AddrPort> from_ HV_GUARDED_BY(recv_mu_);  // sources of the slots read
  // The sockets (kRead4, kRead6) found readable at the last look that have
  // not been read since. Each is read once before the next look, so neither
  // family waits behind the other's traffic.
  uint32_t unread_ HV_GUARDED_BY(recv_mu_) = 0;
  // A read since the last look filled all its room: its socket may hold more.
  bool more_ HV_GUARDED_BY(recv_mu_) = false;
  Mutex ep_mu_;
  std::map<netip::AddrPort, EndpointPtr> endpoints_ HV_GUARDED_BY(ep_mu_);
};

}  // namespace halvern::wireguard
