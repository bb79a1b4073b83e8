#include "platform/tcpip/tcp_listener.h"

#include "platform/tcpip/errors.h"
#include "platform/tcpip/stack.h"
#include "platform/tcpip/tcp_endpoint.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {

TcpListener::TcpListener(std::shared_ptr<Stack> stack, const IpAddress& local, uint16_t port, int backlog)
    : stack_(std::move(stack)), local_(local), port_(port), backlog_(backlog > 0 ? backlog : 1) {}

Result<std::shared_ptr<TcpEndpoint>> TcpListener::Accept(const Context& ctx) {
  for (;;) {
    {
      MutexLock lk(mu_);
      if (closed_) return ErrClosed();
      if (!queue_.empty()) {
        auto ep = std::move(queue_.front());
        queue_.pop_front();
        if (!queue_.empty()) ready_.TrySend(Unit{});
        return ep;
      }
    }
    if (Select(Recv(ready_), Recv(closed_ch_), Recv(ctx.Done())) == 2) return ctx.Err();
  }
}

void TcpListener::Close() {
  std::deque<std::shared_ptr<TcpEndpoint>> q;
  {
    MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
    q.swap(queue_);
    closed_ch_.Close();
  }
  stack_->UnregisterListener(local_, port_, this);
  for (auto& ep : q) ep->Abort();
}

void TcpListener::Enqueue(std::shared_ptr<TcpEndpoint> ep) {
  {
    MutexLock lk(mu_);
    if (half_open_ > 0) --half_open_;
    if (!closed_ && queue_.size() < backlog_) {
      queue_.push_back(std::move(ep));
      ready_.TrySend(Unit{});
      return;
    }
  }
  ep->Abort();
}

void TcpListener::HandleSegment(const IpPacket& ip, const TcpSegment& seg) {
  if (seg.Has(kTcpRst)) return;
  if (seg.Has(kTcpAck) || !seg.Has(kTcpSyn)) {
    // No connection for it (RFC 9293 3.10.7.2): an ACK gets a reset.
    if (seg.Has(kTcpAck)) stack_->SendResetFor(ip, seg);
    return;
  }
  {
    MutexLock lk(mu_);
    if (closed_ || half_open_ + queue_.size() >= backlog_) return;  // the client will retry
    ++half_open_;
  }
  TransportId id{seg.dst_port, ip.dst, seg.src_port, ip.src};
  IpAddress src = ip.dst;
  auto link = stack_->FindRoute(ip.src, &src);
  if (!link.ok()) {
    MutexLock lk(mu_);
    --half_open_;
    return;
  }
  auto ep = TcpEndpoint::NewPassive(stack_, id, *link, seg, 0);
  std::weak_ptr<TcpListener> w = weak_from_this();
  ep->SetOnHandshakeDone([w](std::shared_ptr<TcpEndpoint> e, Error err) {
    auto l = w.lock();
    if (!err && l) {
      l->Enqueue(std::move(e));
      return;
    }
    if (l) {
      MutexLock lk(l->mu_);
      if (l->half_open_ > 0) --l->half_open_;
    }
    if (!err) e->Abort();
  });
  if (stack_->RegisterTcp(id, ep)) {
    MutexLock lk(mu_);
    --half_open_;
    return;
  }
  ep->Start();
}

}  // namespace halvern::tcpip
