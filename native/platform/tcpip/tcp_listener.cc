#include "platform/tcpip/tcp_listener.h"

#include "platform/tcpip/errors.h"
#include "platform/tcpip/stack.h"
#include "platform/tcpip/tcp_endpoint.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {

namespace {

// SYN-ACK retries of a half-open connection made while the queue is more
// than half full: a flood's entries leave after seconds, not minutes.
constexpr int kSynRetriesUnderPressure = 2;

}  // namespace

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

void TcpListener::Enqueue(std::shared_ptr<TcpEndpoint> ep, bool half_open) {
  {
    MutexLock lk(mu_);
    if (half_open) --half_open_;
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
  if (seg.Has(kTcpSyn) && !seg.Has(kTcpAck)) {
    HandleSyn(ip, seg);
    return;
  }
  if (!seg.Has(kTcpAck)) return;
  if (!seg.Has(kTcpSyn) && HandleCookieAck(ip, seg)) return;
  // No connection for it (RFC 9293 3.10.7.2): an ACK gets a reset.
  stack_->SendResetFor(ip, seg);
}

void TcpListener::HandleSyn(const IpPacket& ip, const TcpSegment& seg) {
  bool cookie = false;
  bool pressure = false;
  {
    MutexLock lk(mu_);
    if (closed_ || queue_.size() >= backlog_) return;  // nobody accepts: the client will retry
    if (half_open_ + queue_.size() >= backlog_) {
      cookie = true;
    } else {
      ++half_open_;
      pressure = 2 * half_open_ > backlog_;
    }
  }
  const TransportId id{seg.dst_port, ip.dst, seg.src_port, ip.src};
  IpAddress src = ip.dst;
  auto link = stack_->FindRoute(ip.src, &src);
  if (cookie) {
    if (!link.ok()) return;
    const SeqNum iss = stack_->syn_cookies().Make(id, seg.seq, seg.options, stack_->Uptime());
    TcpEndpoint::SendStatelessSynAck(stack_, id, *link, seg, iss);
    stack_->mutable_stats().tcp_syn_cookies_sent.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!link.ok()) {
    MutexLock lk(mu_);
    --half_open_;
    return;
  }
  auto ep = TcpEndpoint::NewPassive(stack_, id, *link, seg, 0);
  if (pressure) ep->SetSynRetries(kSynRetriesUnderPressure);
  if (!Adopt(id, ep, /*half_open=*/true)) return;
  ep->Start();
}

bool TcpListener::HandleCookieAck(const IpPacket& ip, const TcpSegment& seg) {
  const TransportId id{seg.dst_port, ip.dst, seg.src_port, ip.src};
  const SeqNum peer_isn = seg.seq - 1;
  const auto opts = stack_->syn_cookies().Check(id, peer_isn, seg.ack - 1, stack_->Uptime());
  if (!opts) return false;
  {
    MutexLock lk(mu_);
    if (closed_) return false;
    // No room to queue it: ignore the ACK; the client's next segment brings
    // the cookie again.
    if (queue_.size() >= backlog_) return true;
  }
  IpAddress src = ip.dst;
  auto link = stack_->FindRoute(ip.src, &src);
  if (!link.ok()) return false;
  // The SYN as far as it matters now; timestamps were agreed when the ACK
  // carries them.
  TcpSegment syn;
  syn.src_port = seg.src_port;
  syn.dst_port = seg.dst_port;
  syn.seq = peer_isn;
  syn.flags = kTcpSyn;
  syn.options = *opts;
  syn.options.has_timestamps = seg.options.has_timestamps;
  syn.options.ts_val = seg.options.ts_val;
  auto ep = TcpEndpoint::NewFromSynCookie(stack_, id, *link, syn, seg.ack - 1);
  if (!Adopt(id, ep, /*half_open=*/false)) return true;
  stack_->mutable_stats().tcp_syn_cookies_accepted.fetch_add(1, std::memory_order_relaxed);
  ep->HandleSegment(ip, seg);
  return true;
}

bool TcpListener::Adopt(const TransportId& id, const std::shared_ptr<TcpEndpoint>& ep, bool half_open) {
  std::weak_ptr<TcpListener> w = weak_from_this();
  ep->SetOnHandshakeDone([w, half_open](std::shared_ptr<TcpEndpoint> e, Error err) {
    auto l = w.lock();
    if (!err && l) {
      l->Enqueue(std::move(e), half_open);
      return;
    }
    if (l && half_open) {
      MutexLock lk(l->mu_);
      --l->half_open_;
    }
    if (!err) e->Abort();
  });
  if (stack_->RegisterTcp(id, ep)) {
    if (half_open) {
      MutexLock lk(mu_);
      --half_open_;
    }
    return false;
  }
  return true;
}

}  // namespace halvern::tcpip
