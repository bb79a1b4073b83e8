// File: platform/tcpip/tcp_listener.h
//
// `TcpListener`: a passive open on (address, port). Each SYN creates an
// endpoint in SYN-RECEIVED; once its handshake completes it waits in the
// accept queue (at most `backlog` connections; beyond that new connections
// are reset). Half-open connections share the backlog. When it is full (a
// SYN flood), SYNs are answered with SYN cookies and keep no state until
// the peer's ACK returns a valid cookie; half-open connections made while
// it is more than half full retry their SYN-ACK only a few times.
#pragma once

#include <deque>
#include <memory>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/tcpip/address.h"
#include "platform/tcpip/ip.h"
#include "platform/tcpip/tcp_segment.h"
#include "runtime/context.h"

namespace halvern::tcpip {

class Stack;
class TcpEndpoint;

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(std::shared_ptr<Stack> stack, const IpAddress& local, uint16_t port, int backlog);

  // Blocks for the next established connection; ErrClosed() after Close, or
  // ctx.Err() when ctx ends first.
  Result<std::shared_ptr<TcpEndpoint>> Accept(const Context& ctx = Background()) HV_EXCLUDES(mu_);
  // Stops listening; queued connections are reset.
  void Close() HV_EXCLUDES(mu_);

  const IpAddress& local_address() const { return local_; }
  uint16_t port() const { return port_; }

  // Stack side: a segment for (local, port) that matches no connection.
  void HandleSegment(const IpPacket& ip, const TcpSegment& seg) HV_EXCLUDES(mu_);

 private:
  void HandleSyn(const IpPacket& ip, const TcpSegment& seg) HV_EXCLUDES(mu_);
  // Whether seg is the ACK of a valid cookie; if so the connection exists.
  bool HandleCookieAck(const IpPacket& ip, const TcpSegment& seg) HV_EXCLUDES(mu_);
  // Registers ep and queues it once its handshake completes; `half_open`
  // when it holds a place in half_open_. False when the tuple is taken.
  bool Adopt(const TransportId& id, const std::shared_ptr<TcpEndpoint>& ep, bool half_open) HV_EXCLUDES(mu_);
  void Enqueue(std::shared_ptr<TcpEndpoint> ep, bool half_open) HV_EXCLUDES(mu_);

  const std::shared_ptr<Stack> stack_;
  const IpAddress local_;
  const uint16_t port_;
  const size_t backlog_;
  const DoneChan ready_{1};  // holds a token while the queue is not empty
  Mutex mu_;
  std::deque<std::shared_ptr<TcpEndpoint>> queue_ HV_GUARDED_BY(mu_);
  size_t half_open_ HV_GUARDED_BY(mu_) = 0;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  DoneChan closed_ch_{0};
};

}  // namespace halvern::tcpip
