// File: platform/tcpip/udp_endpoint.h
//
// `UdpEndpoint`: a UDP socket of the stack (RFC 768). Bound to a local
// address and port (the unspecified address takes every address of its
// family), optionally connected to one remote, in which case only that
// remote's datagrams arrive. Received datagrams wait in a queue of at most
// `kReceiveQueueDatagrams` datagrams and `kReceiveQueueBytes` of memory, each
// charged the whole buffer it holds (so empty datagrams cost what they pin);
// beyond that they are dropped, as a kernel socket would.
#pragma once

#include <deque>
#include <memory>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/tcpip/address.h"
#include "platform/tcpip/ip.h"
#include "platform/tcpip/link_endpoint.h"
#include "platform/tcpip/wait_queue.h"
#include "qvtime/clock.h"

namespace halvern::tcpip {

class Stack;

class UdpEndpoint : public std::enable_shared_from_this<UdpEndpoint> {
 public:
  static constexpr size_t kReceiveQueueBytes = 4 << 20;
  static constexpr size_t kReceiveQueueDatagrams = 1024;

  UdpEndpoint(std::shared_ptr<Stack> stack, bool ipv6);
  ~UdpEndpoint();

  // Port 0 picks an ephemeral port.
  Error Bind(const IpAddress& addr, uint16_t port) HV_EXCLUDES(mu_);
  // Fixes the remote; binds to a source address toward it when unbound.
  Error Connect(const IpAddress& addr, uint16_t port) HV_EXCLUDES(mu_);
  // One datagram, truncated to buf (the rest is discarded).
  Result<size_t> ReadFrom(std::span<uint8_t> buf, IpAddress* from, uint16_t* from_port) HV_EXCLUDES(mu_);
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const IpAddress& to, uint16_t port) HV_EXCLUDES(mu_);
  // For a connected endpoint.
  Result<size_t> Read(std::span<uint8_t> buf) { return ReadFrom(buf, nullptr, nullptr); }
  Result<size_t> Write(std::span<const uint8_t> buf) HV_EXCLUDES(mu_);
  Error Close() HV_EXCLUDES(mu_);
  Error SetReadDeadline(Time t) HV_EXCLUDES(mu_);
  Error SetWriteDeadline(Time t) HV_EXCLUDES(mu_);

  IpAddress local_address() HV_EXCLUDES(mu_);
  uint16_t local_port() HV_EXCLUDES(mu_);
  IpAddress remote_address() HV_EXCLUDES(mu_);
  uint16_t remote_port() HV_EXCLUDES(mu_);
  WaitQueue& wait_queue() { return waiters_; }

  // Stack side: one received datagram for this endpoint.
  void Deliver(const IpPacket& ip, uint16_t src_port, std::span<const uint8_t> payload, const PacketBufferPtr& pkt)
      HV_EXCLUDES(mu_);
  // Stack side: binds to exactly (local, remote) as the UDP forwarder does.
  Error BindConnected(const TransportId& id) HV_EXCLUDES(mu_);

 private:
  struct Datagram {
    PacketBufferPtr pkt;  // holds the bytes that `data` points into
    std::span<const uint8_t> data;
    IpAddress from;
    uint16_t from_port;
    // What holding it costs: the buffer and this record.
    size_t charge() const { return pkt->capacity() + sizeof(PacketBuffer) + sizeof(Datagram); }
  };
  void OnDeadline() HV_EXCLUDES(mu_);
  void ArmDeadlineLocked(Time t) HV_REQUIRES(mu_);

  const std::shared_ptr<Stack> stack_;
  const std::shared_ptr<qvtime::Clock> clock_;
  const bool ipv6_;
  WaitQueue waiters_;
  Mutex mu_;
  CondVar cv_;
  TransportId id_ HV_GUARDED_BY(mu_);
  bool bound_ HV_GUARDED_BY(mu_) = false;
  bool connected_ HV_GUARDED_BY(mu_) = false;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::deque<Datagram> queue_ HV_GUARDED_BY(mu_);
  size_t queued_bytes_ HV_GUARDED_BY(mu_) = 0;
  Time read_deadline_ HV_GUARDED_BY(mu_);
  Time write_deadline_ HV_GUARDED_BY(mu_);
  std::shared_ptr<qvtime::TimerController> deadline_timer_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::tcpip
