// File: platform/tcpip/tcp_forwarder.h
//
// `TcpForwarder`: sees every new TCP connection attempt that matches no
// endpoint or listener, before the handshake. Installed as the stack's default
// TCP handler, it hands each SYN to a handler on a task of its own (a pooled
// one: a worker whose handler returned takes the next attempt) as a
// `Request`, which the handler either accepts (`CreateEndpoint` completes the
// handshake and returns the connection) or refuses (`Complete(true)` answers
// the SYN with RST). At most `max_in_flight` attempts are handled at once;
// further SYNs are dropped (the client retries) and counted. A retransmitted
// SYN of an attempt already being handled is absorbed.
#pragma once

#include <functional>
#include <memory>
#include <unordered_set>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/tcpip/address.h"
#include "platform/tcpip/ip.h"
#include "platform/tcpip/packet_buffer.h"
#include "platform/tcpip/stack.h"
#include "platform/tcpip/tcp_segment.h"

namespace halvern::tcpip {

class TcpEndpoint;

class TcpForwarder : public std::enable_shared_from_this<TcpForwarder> {
 public:
  class Request {
   public:
    ~Request();
    // Local = the SYN's destination, remote = its source.
    const TransportId& id() const { return id_; }
    // Answers the SYN and waits for the handshake; the connection belongs to
    // the caller.
    Result<std::shared_ptr<TcpEndpoint>> CreateEndpoint();
    // Ends the attempt. With send_reset, and no endpoint made, the client gets
    // a RST. Called implicitly (without reset) when the request is dropped.
    void Complete(bool send_reset);

   private:
    friend class TcpForwarder;
    Request(std::shared_ptr<TcpForwarder> f, const TransportId& id, PacketBufferPtr pkt, const IpPacket& ip,
            const TcpSegment& seg)
        : fwd_(std::move(f)), id_(id), pkt_(std::move(pkt)), ip_(ip), seg_(seg) {}
    std::shared_ptr<TcpForwarder> fwd_;
    TransportId id_;
    PacketBufferPtr pkt_;  // keeps ip_ and seg_ valid
    IpPacket ip_;
    TcpSegment seg_;
    bool endpoint_made_ = false;
    bool completed_ = false;
  };
  using Handler = std::function<void(std::shared_ptr<Request>)>;

  // rcv_wnd: receive buffer of accepted connections (0: the stack default).
  static std::shared_ptr<TcpForwarder> New(std::shared_ptr<Stack> stack, size_t rcv_wnd, int max_in_flight,
                                           Handler handler);

  // The stack's default-handler shape.
  bool HandlePacket(const TransportId& id, const PacketBufferPtr& pkt) HV_EXCLUDES(mu_);
  // Installs HandlePacket as the stack's default TCP handler.
  void Install();

  size_t InFlight() HV_EXCLUDES(mu_);

 private:
  TcpForwarder(std::shared_ptr<Stack> s, size_t w, int m, Handler h)
      : stack_(std::move(s)), rcv_wnd_(w), max_in_flight_(m), handler_(std::move(h)) {}
  void Done(const TransportId& id) HV_EXCLUDES(mu_);

  const std::shared_ptr<Stack> stack_;
  const size_t rcv_wnd_;
  const int max_in_flight_;
  const Handler handler_;
  Mutex mu_;
  std::unordered_set<TransportId> in_flight_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::tcpip
