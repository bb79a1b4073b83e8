// File: platform/wireguard/wgtest/memory.h
//
// Test support (tests and benchmarks only). In-memory TUN device and UDP
// network: packets injected into a MemTun come out of the device as if the
// OS had routed them, and MemBinds on one MemNetwork deliver datagrams to
// each other by address, through an optional filter that can drop or record
// them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "net/netip/netip.h"
#include "platform/wireguard/bind.h"
#include "platform/wireguard/tun.h"
#include "runtime/chan.h"

namespace halvern::wireguard {

// A minimal IPv4/UDP-protocol packet from src to dst carrying payload.
std::vector<uint8_t> Ipv4Packet(std::string_view src, std::string_view dst, std::string_view payload);

// Waits (bounded, for a stuck device) for the next packet a device delivers;
// none when the channel closed or nothing came.
std::optional<std::vector<uint8_t>> NextDelivered(const Chan<std::vector<uint8_t>>& ch);

class MemTun final : public Tun {
 public:
  explicit MemTun(int mtu = 1420, size_t capacity = 1024);
  // A packet from the OS towards the device.
  void Inject(std::vector<uint8_t> pkt);
  // Packets the device delivered to the OS.
  Chan<std::vector<uint8_t>> Delivered() const { return out_; }
  // Injected packets the device has not finished handling (it has once it
  // asks for more).
  int64_t Pending() const { return pending_.load(); }

  Result<size_t> Read(std::span<uint8_t* const> bufs, std::span<size_t> sizes, size_t offset) override;
  void WakeRead() override { wake_.TrySend(Unit{}); }
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  Result<int> MTU() override { return mtu_; }
  Result<std::string> Name() override { return std::string("memtun"); }
  Chan<int> Events() override { return events_; }
  size_t BatchSize() override { return 16; }
  Error Close() override;

 private:
  int mtu_;
  Chan<std::vector<uint8_t>> in_, out_;
  Chan<Unit> wake_{1};
  std::atomic<int64_t> pending_{0};
  int64_t last_batch_ = 0;  // reader only
  Chan<int> events_{4};
  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
};

class MemBind;

class MemNetwork : public std::enable_shared_from_this<MemNetwork> {
 public:
  // Return false to drop the datagram.
  using Filter = std::function<bool(const netip::AddrPort& from, const netip::AddrPort& to,
                                    std::span<const uint8_t> data)>;
  static std::shared_ptr<MemNetwork> New() { return std::shared_ptr<MemNetwork>(new MemNetwork()); }
  std::shared_ptr<MemBind> NewBind(netip::Addr addr);
  void SetFilter(Filter f);
  // ParseEndpoint of any bind maps `text` to `to`.
  void SetAlias(std::string text, netip::AddrPort to);

 private:
  friend class MemBind;
  MemNetwork() = default;
  struct Datagram {
    std::vector<uint8_t> data;
    netip::AddrPort from;
  };
  bool Deliver(const netip::AddrPort& from, const netip::AddrPort& to, std::span<const uint8_t> data);

  struct Socket {
    Chan<Datagram> ch;
    std::shared_ptr<std::atomic<int64_t>> pending;
  };
  Mutex mu_;
  std::map<netip::AddrPort, Socket> sockets_ HV_GUARDED_BY(mu_);
  std::map<std::string, netip::AddrPort> aliases_ HV_GUARDED_BY(mu_);
  Filter filter_ HV_GUARDED_BY(mu_);
  uint16_t next_port_ HV_GUARDED_BY(mu_) = 40000;
};

class MemEndpoint final : public Endpoint {
 public:
  explicit MemEndpoint(netip::AddrPort ap) : ap_(std::move(ap)) {}
  std::string DstToString() const override { return ap_.String(); }
  std::string DstToBytes() const override;
  netip::AddrPort DstAddrPort() const override { return ap_; }

 private:
  netip::AddrPort ap_;
};

class MemBind final : public Bind {
 public:
  Result<BindOpened> Open(uint16_t port) override;
  Error Close() override;
  Error Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep, size_t offset) override;
  Result<EndpointPtr> ParseEndpoint(std::string_view s) override;
  size_t BatchSize() override { return 16; }
  // Drops what the kernel's filter would, passing every sample-th
  // message of a filtered kind from a source not kept; unless told it
  // cannot, when it only notes what it was asked.
  bool FilterFloods(const std::optional<FloodFilter>& f) override;
  std::optional<FloodFilter> flood_filter();
  void SetCannotFilter() HV_EXCLUDES(mu_);
  netip::AddrPort LocalAddr();
  // Datagrams delivered that the device has not finished handling (it has
  // once it asks for more).
  int64_t Pending() const { return pending_->load(); }

 private:
  friend class MemNetwork;
  MemBind(std::shared_ptr<MemNetwork> net, netip::Addr addr) : net_(std::move(net)), addr_(std::move(addr)) {}
  EndpointPtr EndpointFor(const netip::AddrPort& ap);
  Result<size_t> Receive(std::span<RecvPacket> pkts);

  const std::shared_ptr<MemNetwork> net_;
  const netip::Addr addr_;
  Mutex mu_;
  uint16_t port_ HV_GUARDED_BY(mu_) = 0;
  Chan<MemNetwork::Datagram> in_ HV_GUARDED_BY(mu_);
  std::optional<FloodFilter> filter_ HV_GUARDED_BY(mu_);
  bool cannot_filter_ HV_GUARDED_BY(mu_) = false;
  const std::shared_ptr<std::atomic<int64_t>> pending_ = std::make_shared<std::atomic<int64_t>>(0);
  // Receive task only.
  int64_t last_batch_ = 0;
  uint64_t filtered_ = 0;  // initiations the filter looked at without keeping their source
  std::map<netip::AddrPort, EndpointPtr> endpoints_;
};

}  // namespace halvern::wireguard
