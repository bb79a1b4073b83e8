// Construction, the user-facing operations and state changes of TcpEndpoint.
// Input is in tcp_input.cc, output in tcp_output.cc, timers in tcp_timers.cc.
#include "platform/tcpip/tcp_endpoint.h"

#include <algorithm>

#include "platform/tcpip/errors.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {

const char* TcpStateName(TcpState s) {
  switch (s) {
    case TcpState::kClosed: return "CLOSED";
    case TcpState::kListen: return "LISTEN";
    case TcpState::kSynSent: return "SYN-SENT";
    case TcpState::kSynReceived: return "SYN-RECEIVED";
    case TcpState::kEstablished: return "ESTABLISHED";
    case TcpState::kFinWait1: return "FIN-WAIT-1";
    case TcpState::kFinWait2: return "FIN-WAIT-2";
    case TcpState::kCloseWait: return "CLOSE-WAIT";
    case TcpState::kClosing: return "CLOSING";
    case TcpState::kLastAck: return "LAST-ACK";
    case TcpState::kTimeWait: return "TIME-WAIT";
  }
  return "?";
}

namespace {

// Smallest shift that lets `buf` bytes be advertised in 16 bits (RFC 7323
// section 2.3).
int WindowScaleFor(size_t buf) {
  int s = 0;
  while (s < kTcpMaxWindowScale && (buf >> s) > 0xffff) ++s;
  return s;
}

}  // namespace

TcpEndpoint::TcpEndpoint(std::shared_ptr<Stack> stack, const TransportId& id, std::shared_ptr<LinkEndpoint> link)
    : stack_(std::move(stack)),
      id_(id),
      link_(std::move(link)),
      link_cuts_segments_(link_ && (link_->Capabilities() & kCapTxSegmentationOffload) != 0),
      clock_(stack_->clock_ptr()) {
  MutexLock lk(mu_);
  cfg_ = stack_->tcp_settings();
  ResizeBufferLocked(snd_buf_, std::min(cfg_.buf_start, cfg_.snd_buf_default));
  ResizeBufferLocked(rcv_buf_, std::min(cfg_.buf_start, cfg_.rcv_buf_default));
  rtt_ = RttEstimator(cfg_.min_rto);
  no_delay_ = cfg_.no_delay;
  keepalive_idle_ = cfg_.keepalive_idle;
  keepalive_interval_ = cfg_.keepalive_interval;
  keepalive_count_ = cfg_.keepalive_count;
  rcv_wscale_ = cfg_.window_scaling ? WindowScaleFor(cfg_.rcv_buf_max) : 0;
  ts_offset_ = stack_->TcpTimestampOffset(id_);
  const uint32_t mtu = link_ ? link_->MTU() : 1500;
  snd_mss_ = static_cast<uint32_t>(mtu - IpHeaderSize(id_.local_address) - kTcpMinHeaderSize);
  cc_ = NewCongestionControl(cfg_.congestion_control, snd_mss_);
  if (!cc_) cc_ = std::make_unique<NewReno>(snd_mss_);
  last_recv_time_ = clock_->Now();
  out_.reserve(64);
  out_spare_.reserve(64);
}

TcpEndpoint::~TcpEndpoint() {
  MutexLock lk(mu_);
  if (timer_) timer_->Stop();
  if (deadline_timer_) deadline_timer_->Stop();
  ResizeBufferLocked(snd_buf_, 0);
  ResizeBufferLocked(rcv_buf_, 0);
}

std::shared_ptr<TcpEndpoint> TcpEndpoint::NewActive(std::shared_ptr<Stack> stack, const TransportId& id,
                                                    std::shared_ptr<LinkEndpoint> link) {
  std::shared_ptr<TcpEndpoint> ep(new TcpEndpoint(std::move(stack), id, std::move(link)));
  MutexLock lk(ep->mu_);
  ep->active_open_ = true;
  ep->registered_ = true;
  ep->iss_ = SeqNum(ep->stack_->NewIsn(id));
  ep->snd_una_ = ep->snd_nxt_ = ep->snd_max_ = ep->iss_;
  ep->recover_ = ep->iss_;
  return ep;
}

std::shared_ptr<TcpEndpoint> TcpEndpoint::NewPassive(std::shared_ptr<Stack> stack, const TransportId& id,
                                                     std::shared_ptr<LinkEndpoint> link, const TcpSegment& syn,
                                                     size_t rcv_buf) {
  const SeqNum iss(stack->NewIsn(id));
  return MakePassive(std::move(stack), id, std::move(link), syn, rcv_buf, iss);
}

std::shared_ptr<TcpEndpoint> TcpEndpoint::MakePassive(std::shared_ptr<Stack> stack, const TransportId& id,
                                                      std::shared_ptr<LinkEndpoint> link, const TcpSegment& syn,
                                                      size_t rcv_buf, SeqNum iss) {
  std::shared_ptr<TcpEndpoint> ep(new TcpEndpoint(std::move(stack), id, std::move(link)));
  MutexLock lk(ep->mu_);
  ep->registered_ = true;
  if (rcv_buf != 0) {
    ep->ResizeBufferLocked(ep->rcv_buf_, std::clamp(rcv_buf, ep->cfg_.rcv_buf_min, ep->cfg_.rcv_buf_max));
    ep->rcv_buf_set_ = true;
  }
  ep->iss_ = iss;
  ep->snd_una_ = ep->snd_nxt_ = ep->snd_max_ = ep->iss_;
  ep->recover_ = ep->iss_;
  ep->irs_ = syn.seq;
  ep->rcv_nxt_ = syn.seq + 1;
  ep->rcv_adv_ = ep->rcv_nxt_;
  ep->ApplySynOptionsLocked(syn);
  ep->snd_wnd_ = syn.window;  // never scaled in a SYN (RFC 7323 section 2.2)
  ep->max_snd_wnd_ = ep->snd_wnd_;
  ep->snd_wl1_ = syn.seq;
  ep->SetStateLocked(TcpState::kSynReceived);
  return ep;
}

std::shared_ptr<TcpEndpoint> TcpEndpoint::NewFromSynCookie(std::shared_ptr<Stack> stack, const TransportId& id,
                                                           std::shared_ptr<LinkEndpoint> link, const TcpSegment& syn,
                                                           SeqNum iss) {
  auto ep = MakePassive(std::move(stack), id, std::move(link), syn, 0, iss);
  MutexLock lk(ep->mu_);
  // Where the SYN-ACK we sent without keeping state left things.
  ep->snd_nxt_ = ep->snd_max_ = iss + 1;
  ep->AdvertiseWindowLocked(true);
  ep->last_ack_sent_ = ep->rcv_nxt_;
  return ep;
}

void TcpEndpoint::SendStatelessSynAck(std::shared_ptr<Stack> stack, const TransportId& id,
                                      std::shared_ptr<LinkEndpoint> link, const TcpSegment& syn, SeqNum iss) {
  auto ep = MakePassive(std::move(stack), id, std::move(link), syn, 0, iss);
  std::vector<PacketBufferPtr> pkts;
  {
    MutexLock lk(ep->mu_);
    ep->registered_ = false;
    ep->SendSynLocked();
    pkts.swap(ep->out_);
  }
  ep->stack_->Transmit(*ep->link_, pkts);
}

void TcpEndpoint::SetSynRetries(int n) {
  MutexLock lk(mu_);
  cfg_.syn_retries = n;
}

void TcpEndpoint::Start() {
  {
    MutexLock lk(mu_);
    if (active_open_) SetStateLocked(TcpState::kSynSent);
    SendSynLocked();
    RestartRtoLocked(clock_->Now());
  }
  Flush();
}

Error TcpEndpoint::HandshakeError() {
  MutexLock lk(mu_);
  return handshake_err_;
}

void TcpEndpoint::SetOnHandshakeDone(HandshakeCallback f) {
  MutexLock lk(mu_);
  on_handshake_ = std::move(f);
}

void TcpEndpoint::FinishHandshakeLocked(const Error& err) {
  if (handshake_finished_) return;
  handshake_finished_ = true;
  handshake_err_ = err;
  handshake_done_.Close();
  if (on_handshake_) call_on_handshake_ = true;
}

void TcpEndpoint::ApplySynOptionsLocked(const TcpSegment& seg) {
  const auto& o = seg.options;
  const bool v4 = id_.local_address.Is4();
  peer_mss_ = o.mss != 0 ? o.mss : (v4 ? kTcpDefaultMSSv4 : kTcpDefaultMSSv6);
  wscale_ok_ = cfg_.window_scaling && o.window_scale >= 0;
  if (wscale_ok_) {
    snd_wscale_ = o.window_scale;
  } else {
    snd_wscale_ = 0;
    rcv_wscale_ = 0;
  }
  sack_ok_ = cfg_.sack && o.sack_permitted;
  ts_ok_ = cfg_.timestamps && o.has_timestamps;
  if (ts_ok_) ts_recent_ = o.ts_val;
  const uint32_t mtu = link_ ? link_->MTU() : 1500;
  const uint32_t link_mss = static_cast<uint32_t>(mtu - IpHeaderSize(id_.local_address) - kTcpMinHeaderSize);
  snd_mss_ = std::min<uint32_t>(peer_mss_, link_mss) - (ts_ok_ ? kTcpTimestampsOptionSize : 0);
  if (snd_mss_ < 64) snd_mss_ = 64;  // absurdly small MSS offers
  cc_ = NewCongestionControl(cfg_.congestion_control, snd_mss_);
  if (!cc_) cc_ = std::make_unique<NewReno>(snd_mss_);
}

TcpState TcpEndpoint::state() {
  MutexLock lk(mu_);
  return state_;
}

TcpInfo TcpEndpoint::Info() {
  MutexLock lk(mu_);
  TcpInfo i = counters_;
  i.state = state_;
  i.cwnd = cc_->cwnd();
  i.ssthresh = cc_->ssthresh();
  i.snd_mss = snd_mss_;
  i.snd_wnd = snd_wnd_;
  i.rcv_wnd = rcv_nxt_.SizeTo(rcv_adv_);
  i.snd_wscale = wscale_ok_ ? snd_wscale_ : -1;
  i.rcv_wscale = wscale_ok_ ? rcv_wscale_ : -1;
  i.sack = sack_ok_;
  i.timestamps = ts_ok_;
  i.srtt = rtt_.Srtt();
  i.rto = rtt_.Rto();
  i.backoff = rtt_.backoff();
  i.send_buffered = snd_buf_.size();
  i.recv_buffered = rcv_buf_.size();
  i.buffer_memory = snd_buf_.capacity() + rcv_buf_.capacity();
  i.send_buffer_size = snd_buf_.limit();
  i.recv_buffer_size = rcv_buf_.limit();
  i.in_recovery = in_recovery_;
  i.congestion_control = std::string(cc_->Name());
  return i;
}

uint32_t TcpEndpoint::Readiness() {
  MutexLock lk(mu_);
  uint32_t r = 0;
  if (rcv_buf_.size() > 0 || peer_fin_ || err_) r |= WaitQueue::kReadable;
  if (snd_buf_.free() > 0 && (state_ == TcpState::kEstablished || state_ == TcpState::kCloseWait)) {
    r |= WaitQueue::kWritable;
  }
  if (peer_fin_ || state_ == TcpState::kClosed || state_ == TcpState::kTimeWait) r |= WaitQueue::kHangUp;
  if (err_) r |= WaitQueue::kError;
  return r;
}

void TcpEndpoint::NotifyLocked(uint32_t events) {
  if (defer_wake_) {
    wake_pending_ = true;
  } else {
    cv_.SignalAll();
  }
  waiters_.Notify(events);
}

void TcpEndpoint::SetStateLocked(TcpState s) { state_ = s; }

bool TcpEndpoint::CanSendDataStateLocked() const {
  switch (state_) {
    case TcpState::kEstablished:
    case TcpState::kCloseWait:
    case TcpState::kFinWait1:
    case TcpState::kClosing:
    case TcpState::kLastAck:
      return true;
    default:
      return false;
  }
}

void TcpEndpoint::EstablishedLocked() {
  SetStateLocked(TcpState::kEstablished);
  rcv_adv_ = Max(rcv_adv_, rcv_nxt_);
  if (!active_open_) stack_->mutable_stats().tcp_passive_opens.fetch_add(1, std::memory_order_relaxed);
  else stack_->mutable_stats().tcp_active_opens.fetch_add(1, std::memory_order_relaxed);
  retries_ = 0;
  rtt_.ResetBackoff();
  if (snd_una_ == snd_max_) rto_at_ = Time();
  FinishHandshakeLocked(Error());
  NotifyLocked(WaitQueue::kWritable);
}

void TcpEndpoint::TerminateLocked(const Error& err) {
  if (state_ == TcpState::kClosed && !registered_) return;
  SetStateLocked(TcpState::kClosed);
  if (err && !err_) err_ = err;
  rto_at_ = delack_at_ = persist_at_ = keepalive_at_ = close_at_ = release_at_ = Time();
  if (timer_) timer_->Stop();
  timer_armed_for_ = Time();
  FinishHandshakeLocked(err ? err : ErrConnectionAborted());
  if (registered_) {
    registered_ = false;
    stack_->UnregisterTcp(id_, this);
  }
  if (user_closed_) {
    snd_buf_.Consume(snd_buf_.size());
    snd_buf_.Shrink();
  }
  // Nothing more is sent or received: the claims go back to the budget (what
  // is left to read stays readable).
  ResizeBufferLocked(snd_buf_, 0);
  ResizeBufferLocked(rcv_buf_, 0);
  NotifyLocked(WaitQueue::kReadable | WaitQueue::kWritable | WaitQueue::kHangUp | (err ? WaitQueue::kError : 0));
}

void TcpEndpoint::EnterTimeWaitLocked(Time now) {
  SetStateLocked(TcpState::kTimeWait);
  rto_at_ = persist_at_ = keepalive_at_ = Time();
  close_at_ = now.Add(cfg_.time_wait);
  snd_buf_.Shrink();
  ResizeBufferLocked(snd_buf_, 0);
  NotifyLocked(WaitQueue::kHangUp);
  ArmTimerLocked();
}

void TcpEndpoint::Shutdown(const Error& why) {
  {
    MutexLock lk(mu_);
    TerminateLocked(why);
  }
}

Error TcpEndpoint::UserErrorLocked() const {
  if (user_closed_) return ErrClosed();
  if (err_) return err_;
  return Error();
}

Result<size_t> TcpEndpoint::Read(std::span<uint8_t> buf) { return ReadImpl(buf, true); }
Result<size_t> TcpEndpoint::TryRead(std::span<uint8_t> buf) { return ReadImpl(buf, false); }
Result<size_t> TcpEndpoint::Write(std::span<const uint8_t> buf) { return WriteImpl(buf, true); }
Result<size_t> TcpEndpoint::TryWrite(std::span<const uint8_t> buf) { return WriteImpl(buf, false); }

Result<size_t> TcpEndpoint::ReadImpl(std::span<uint8_t> buf, bool block) {
  size_t n = 0;
  {
    MutexLock lk(mu_);
    for (;;) {
      if (user_closed_) return ErrClosed();
      if (!read_deadline_.IsZero() && !clock_->Now().Before(read_deadline_)) return ErrTimeout();
      if (rcv_buf_.size() > 0) {
        if (buf.empty()) return size_t{0};
        n = rcv_buf_.Read(buf);
        read_since_grow_ += n;
        if (rcv_buf_.empty()) ScheduleBufferReleaseLocked();
        MaybeSendWindowUpdateLocked();
        break;
      }
      if (peer_fin_) return ErrEOF();
      if (err_) return err_;
      if (state_ == TcpState::kClosed || state_ == TcpState::kSynSent || state_ == TcpState::kListen) {
        return ErrNotConnected();
      }
      if (buf.empty()) return size_t{0};
      if (!block) return ErrWouldBlock();
      ++counters_.parked_reads;
      cv_.Wait(mu_);
      --counters_.parked_reads;
    }
  }
  Flush();
  return n;
}

Result<size_t> TcpEndpoint::WriteImpl(std::span<const uint8_t> buf, bool block) {
  size_t total = 0;
  while (total < buf.size() || buf.empty()) {
    {
      MutexLock lk(mu_);
      size_t n = 0;
      for (;;) {
        if (Error e = UserErrorLocked()) return e;
        if (fin_queued_) return ErrClosedForSend();
        if (state_ != TcpState::kEstablished && state_ != TcpState::kCloseWait) return ErrNotConnected();
        if (!write_deadline_.IsZero() && !clock_->Now().Before(write_deadline_)) return ErrTimeout();
        if (buf.empty()) return size_t{0};
        if (snd_buf_.free() < buf.size() - total) MaybeGrowSendBufferLocked();
        n = snd_buf_.Append(buf.subspan(total));
        if (n > 0 || !block) break;
        cv_.Wait(mu_);
      }
      if (n == 0) {
        if (total == 0) return ErrWouldBlock();
        return total;
      }
      total += n;
      TrySendLocked();
    }
    Flush();
  }
  return total;
}

Error TcpEndpoint::CloseWrite() {
  {
    MutexLock lk(mu_);
    if (Error e = UserErrorLocked()) return e;
    if (fin_queued_) return Error();
    switch (state_) {
      case TcpState::kEstablished:
      case TcpState::kSynReceived:
        SetStateLocked(TcpState::kFinWait1);
        break;
      case TcpState::kCloseWait:
        SetStateLocked(TcpState::kLastAck);
        break;
      default:
        return ErrNotConnected();
    }
    fin_queued_ = true;
    fin_seq_ = snd_una_ + static_cast<uint32_t>(snd_buf_.size());
    if (state_ != TcpState::kSynReceived) TrySendLocked();
  }
  Flush();
  return Error();
}

Error TcpEndpoint::Close() {
  {
    MutexLock lk(mu_);
    if (user_closed_) return ErrClosed();
    user_closed_ = true;
    read_shut_ = true;
    if (deadline_timer_) deadline_timer_->Stop();
    switch (state_) {
      case TcpState::kClosed:
      case TcpState::kListen:
      case TcpState::kSynSent:
        TerminateLocked(Error());
        break;
      case TcpState::kTimeWait:
        break;
      default:
        if (rcv_buf_.size() > 0 || state_ == TcpState::kSynReceived) {
          // Unread data is lost: tell the peer (RFC 9293 section 3.6).
          SendRstLocked(snd_nxt_);
          TerminateLocked(Error());
          break;
        }
        if (!fin_queued_) {
          if (state_ == TcpState::kEstablished) SetStateLocked(TcpState::kFinWait1);
          else if (state_ == TcpState::kCloseWait) SetStateLocked(TcpState::kLastAck);
          fin_queued_ = true;
          fin_seq_ = snd_una_ + static_cast<uint32_t>(snd_buf_.size());
          TrySendLocked();
        }
        if (state_ == TcpState::kFinWait2) {
          close_at_ = clock_->Now().Add(cfg_.fin_wait2_timeout);
          ArmTimerLocked();
        }
        break;
    }
    // Nobody reads any more: the receive buffer goes now.
    rcv_buf_.Consume(rcv_buf_.size());
    ooo_.Clear();
    rcv_buf_.Shrink();
    ResizeBufferLocked(rcv_buf_, 0);
    NotifyLocked(WaitQueue::kReadable | WaitQueue::kWritable);
  }
  Flush();
  return Error();
}

void TcpEndpoint::Abort() {
  {
    MutexLock lk(mu_);
    user_closed_ = true;
    if (state_ != TcpState::kClosed && state_ != TcpState::kSynSent && state_ != TcpState::kTimeWait) {
      SendRstLocked(snd_nxt_);
    }
    TerminateLocked(ErrConnectionAborted());
  }
  Flush();
}

Error TcpEndpoint::SetReadDeadline(Time t) {
  MutexLock lk(mu_);
  if (user_closed_) return ErrClosed();
  read_deadline_ = t;
  ArmDeadlineTimerLocked();
  cv_.SignalAll();
  return Error();
}

Error TcpEndpoint::SetWriteDeadline(Time t) {
  MutexLock lk(mu_);
  if (user_closed_) return ErrClosed();
  write_deadline_ = t;
  ArmDeadlineTimerLocked();
  cv_.SignalAll();
  return Error();
}

void TcpEndpoint::ArmDeadlineTimerLocked() {
  Time next;
  for (const Time& t : {read_deadline_, write_deadline_}) {
    if (!t.IsZero() && (next.IsZero() || t.Before(next))) next = t;
  }
  if (next.IsZero()) return;
  if (!deadline_timer_for_.IsZero() && !next.Before(deadline_timer_for_)) return;
  deadline_timer_for_ = next;
  Duration d = next.Sub(clock_->Now());
  if (d < Duration::zero()) d = Duration::zero();
  if (deadline_timer_) {
    deadline_timer_->Reset(d);
  } else {
    std::weak_ptr<TcpEndpoint> w = weak_from_this();
    deadline_timer_ = clock_->AfterFunc(d, [w] {
      if (auto self = w.lock()) self->OnDeadline();
    });
  }
}

void TcpEndpoint::OnDeadline() {
  MutexLock lk(mu_);
  deadline_timer_for_ = Time();
  cv_.SignalAll();
  // A later deadline may still be pending.
  const Time now = clock_->Now();
  bool later = false;
  for (const Time& t : {read_deadline_, write_deadline_}) later |= !t.IsZero() && now.Before(t);
  if (later) ArmDeadlineTimerLocked();
}

void TcpEndpoint::SetKeepAlive(bool on) {
  MutexLock lk(mu_);
  keepalive_ = on;
  keepalive_sent_ = 0;
  keepalive_at_ = on ? last_recv_time_.Add(keepalive_idle_) : Time();
  ArmTimerLocked();
}

void TcpEndpoint::SetKeepAliveIdle(Duration d) {
  MutexLock lk(mu_);
  keepalive_idle_ = d;
  if (keepalive_) {
    keepalive_at_ = last_recv_time_.Add(d);
    ArmTimerLocked();
  }
}

void TcpEndpoint::SetKeepAliveInterval(Duration d) {
  MutexLock lk(mu_);
  keepalive_interval_ = d;
}

void TcpEndpoint::SetKeepAliveCount(int n) {
  MutexLock lk(mu_);
  keepalive_count_ = n;
}

void TcpEndpoint::SetSendBufferSize(size_t n) {
  MutexLock lk(mu_);
  ResizeBufferLocked(snd_buf_, std::clamp(n, cfg_.snd_buf_min, cfg_.snd_buf_max));
  snd_buf_set_ = true;
  NotifyLocked(WaitQueue::kWritable);
}

void TcpEndpoint::SetReceiveBufferSize(size_t n) {
  MutexLock lk(mu_);
  size_t limit = std::clamp(n, cfg_.rcv_buf_min, cfg_.rcv_buf_max);
  // Never take back window already advertised.
  limit = std::max<size_t>(limit, rcv_buf_.size() + rcv_nxt_.SizeTo(rcv_adv_));
  ResizeBufferLocked(rcv_buf_, limit);
  rcv_buf_set_ = true;
}

void TcpEndpoint::ResizeBufferLocked(ByteRing& ring, size_t n) {
  BufferBudget& budget = stack_->tcp_buffers();
  if (n > ring.limit()) budget.Claim(n - ring.limit());
  else budget.Return(ring.limit() - n);
  ring.SetLimit(n);
}

bool TcpEndpoint::GrowBufferLocked(ByteRing& ring, size_t ceiling) {
  const size_t n = std::min(2 * ring.limit(), ceiling);
  if (n <= ring.limit() || !stack_->tcp_buffers().TryClaim(n - ring.limit())) return false;
  ring.SetLimit(n);
  return true;
}

void TcpEndpoint::MaybeGrowReceiveBufferLocked() {
  if (rcv_buf_set_ || rcv_nxt_.SizeTo(rcv_adv_) >= snd_mss_ || read_since_grow_ < rcv_buf_.limit() / 2) return;
  if (GrowBufferLocked(rcv_buf_, cfg_.rcv_buf_default)) read_since_grow_ = 0;
}

void TcpEndpoint::MaybeGrowSendBufferLocked() {
  if (snd_buf_set_ || !CanSendDataStateLocked()) return;
  const SeqNum data_end = snd_una_ + static_cast<uint32_t>(snd_buf_.size());
  const size_t unsent = snd_nxt_ < data_end ? snd_nxt_.SizeTo(data_end) : 0;
  const size_t half = snd_buf_.limit() / 2;
  if (snd_buf_.size() >= half && unsent <= half) (void)GrowBufferLocked(snd_buf_, cfg_.snd_buf_default);
}

void TcpEndpoint::SetNoDelay(bool on) {
  MutexLock lk(mu_);
  no_delay_ = on;
}

}  // namespace halvern::tcpip
