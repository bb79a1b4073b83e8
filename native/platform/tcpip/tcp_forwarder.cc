#include "platform/tcpip/tcp_forwarder.h"

#include <cstdlib>

#include "platform/tcpip/errors.h"
#include "platform/tcpip/tcp_endpoint.h"
#include "platform/tcpip/tcp_packet.h"
#include "platform/tcpip/wire.h"
#include "runtime/callback_pool.h"

namespace halvern::tcpip {
namespace {

// Handlers run for as long as they like (often a whole connection), so the
// pool starts a worker whenever none is idle. What it saves is a thread start
// per attempt, which dominates a burst of short connections. The bound is
// above what the handlers' own connection caps let run at once; past it,
// attempts wait for a worker to come free.
constexpr size_t kForwardPoolMaxWorkers = 8192;

CallbackPool& ForwardPool() {
  static CallbackPool& pool =
      CallbackPool::ForProcess({.name = "tcp-forward", .max_workers = kForwardPoolMaxWorkers, .idle_timeout = 10 * kSecond});
  return pool;
}

}  // namespace

std::shared_ptr<TcpForwarder> TcpForwarder::New(std::shared_ptr<Stack> stack, size_t rcv_wnd, int max_in_flight,
                                                Handler handler) {
  return std::shared_ptr<TcpForwarder>(new TcpForwarder(std::move(stack), rcv_wnd, max_in_flight, std::move(handler)));
}

void TcpForwarder::Install() {
  std::weak_ptr<TcpForwarder> w = weak_from_this();
  stack_->SetTcpDefaultHandler([w](const TransportId& id, const PacketBufferPtr& pkt) {
    auto f = w.lock();
    return f && f->HandlePacket(id, pkt);
  });
}

size_t TcpForwarder::InFlight() {
  MutexLock lk(mu_);
  return in_flight_.size();
}

void TcpForwarder::Done(const TransportId& id) {
  MutexLock lk(mu_);
  in_flight_.erase(id);
}

bool TcpForwarder::HandlePacket(const TransportId& id, const PacketBufferPtr& pkt) {
  IpPacket ip;
  const auto b = pkt->bytes();
  if (b.empty()) return false;
  if ((b[0] >> 4) == 4 ? ParseIpv4(b, false, &ip) != IpDrop::kNone : ParseIpv6(b, &ip) != IpDrop::kNone) {
    return false;
  }
  if (ip.is_fragment || ip.protocol != kProtoTCP) return false;
  TcpSegment seg;
  if (ParseTcpSegment(ip, true, &seg) != IpDrop::kNone) return false;
  // Only a SYN starts an attempt; anything else for no endpoint gets a RST
  // from the stack.
  if (!seg.Has(kTcpSyn) || seg.Has(kTcpAck) || seg.Has(kTcpRst)) return false;
  {
    MutexLock lk(mu_);
    if (in_flight_.count(id) != 0) return true;
    if (static_cast<int>(in_flight_.size()) >= max_in_flight_) {
      stack_->mutable_stats().tcp_forward_max_in_flight_drop.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    in_flight_.insert(id);
  }
  std::shared_ptr<Request> req(new Request(shared_from_this(), id, pkt, ip, seg));
  // Without a task for it the SYN is dropped like one past the in-flight
  // cap; the peer's retransmission may find one.
  if (ForwardPool().TrySubmit([h = handler_, req]() mutable { h(std::move(req)); })) {
    stack_->mutable_stats().tcp_forward_max_in_flight_drop.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

TcpForwarder::Request::~Request() { Complete(false); }

Result<std::shared_ptr<TcpEndpoint>> TcpForwarder::Request::CreateEndpoint() {
  if (completed_ || endpoint_made_) return ErrInvalidArgument();
  endpoint_made_ = true;
  Stack& s = *fwd_->stack_;
  IpAddress src = id_.local_address;
  HV_ASSIGN_OR_RETURN(auto link, s.FindRoute(id_.remote_address, &src));
  auto ep = TcpEndpoint::NewPassive(fwd_->stack_, id_, link, seg_, fwd_->rcv_wnd_);
  HV_RETURN_IF_ERROR(s.RegisterTcp(id_, ep));
  // From here on the endpoint answers retransmitted SYNs itself.
  fwd_->Done(id_);
  ep->Start();
  ep->handshake_done().Recv();
  if (Error err = ep->HandshakeError()) {
    ep->Abort();
    return err;
  }
  return ep;
}

void TcpForwarder::Request::Complete(bool send_reset) {
  if (completed_) return;
  completed_ = true;
  fwd_->Done(id_);  // before the reset, so a client that retries finds the slot free
  if (send_reset && !endpoint_made_) fwd_->stack_->SendResetFor(ip_, seg_);
}

}  // namespace halvern::tcpip
