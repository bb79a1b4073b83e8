// File: platform/tcpip/udp_forwarder.h
//
// `UdpForwarder`: sees the first datagram of every UDP flow that matches no
// endpoint. Installed as the stack's default UDP handler, it calls the
// handler on the packet path (the handler must not block) with a `Request`;
// `CreateEndpoint` makes an endpoint bound to exactly the flow's four-tuple,
// holding that first datagram, so later datagrams of the flow reach it
// directly. A request the handler leaves unused drops the datagram. The
// forwarder never answers with ICMP.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "platform/tcpip/address.h"
#include "platform/tcpip/packet_buffer.h"
#include "platform/tcpip/stack.h"

namespace halvern::tcpip {

class UdpEndpoint;

class UdpForwarder : public std::enable_shared_from_this<UdpForwarder> {
 public:
  class Request {
   public:
    const TransportId& id() const { return id_; }
    Result<std::shared_ptr<UdpEndpoint>> CreateEndpoint();

   private:
    friend class UdpForwarder;
    Request(std::shared_ptr<Stack> s, const TransportId& id, PacketBufferPtr pkt)
        : stack_(std::move(s)), id_(id), pkt_(std::move(pkt)) {}
    std::shared_ptr<Stack> stack_;
    TransportId id_;
    PacketBufferPtr pkt_;
  };
  using Handler = std::function<void(Request&)>;

  static std::shared_ptr<UdpForwarder> New(std::shared_ptr<Stack> stack, Handler h) {
    return std::shared_ptr<UdpForwarder>(new UdpForwarder(std::move(stack), std::move(h)));
  }
  // Always reports the datagram as handled.
  bool HandlePacket(const TransportId& id, const PacketBufferPtr& pkt);
  void Install();

 private:
  UdpForwarder(std::shared_ptr<Stack> s, Handler h) : stack_(std::move(s)), handler_(std::move(h)) {}
  const std::shared_ptr<Stack> stack_;
  const Handler handler_;
};

}  // namespace halvern::tcpip
