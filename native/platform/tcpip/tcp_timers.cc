// Timers of TcpEndpoint: one clock timer per endpoint, armed for the earliest
// of its deadlines (retransmission, delayed ACK, zero-window probe,
// keep-alive, TIME-WAIT/FIN-WAIT-2, releasing idle buffers). Moving a deadline later costs nothing:
// the timer fires early, finds nothing due and re-arms.
#include <algorithm>

#include "platform/tcpip/errors.h"
#include "platform/tcpip/tcp_endpoint.h"

namespace halvern::tcpip {

void TcpEndpoint::RestartRtoLocked(Time now) {
  rto_at_ = now.Add(rtt_.Rto());
  ArmTimerLocked();
}

void TcpEndpoint::ArmRecoveryTimerLocked(Time now) {
  Duration d = rtt_.Srtt() + 4 * rtt_.RttVar();
  d = std::clamp(d, 2 * kMillisecond, rtt_.Rto() / 2);
  recovery_at_ = now.Add(d);
}

void TcpEndpoint::ArmTlpLocked(Time now) {
  if (!sack_ok_ || tlp_out_ || in_recovery_ || !(snd_una_ < snd_max_) || !rtt_.HasSample()) {
    tlp_at_ = Time();
    return;
  }
  // RFC 8985 section 7.2: PTO = 2 SRTT, plus room for a delayed ACK when only
  // one segment is out, never beyond the RTO.
  Duration pto = std::max(2 * rtt_.Srtt(), 10 * kMillisecond);
  if (snd_una_.SizeTo(snd_max_) <= snd_mss_) pto += cfg_.delayed_ack;
  tlp_at_ = now.Add(std::min(pto, rtt_.Rto()));
}

void TcpEndpoint::OnTlpLocked(Time now) {
  if (in_recovery_ || !(snd_una_ < snd_max_) || tlp_out_) return;
  tlp_out_ = true;
  ++counters_.tail_loss_probes;
  // The last segment again, even where RFC 8985 section 7.3 would send new
  // data: when only the ACKs were lost the peer holds everything, and a lone
  // new segment in order waits for its delayed-ACK timer (40 ms and more),
  // while a duplicate is answered at once; a lost last segment is repaired.
  const uint32_t out = snd_una_.SizeTo(snd_max_);
  const uint32_t len = std::min(out, snd_mss_);
  SendOneLocked(snd_max_ - len, len, true);  // carries the FIN again when it was last
  RestartRtoLocked(now);
}

void TcpEndpoint::ArmTimerLocked() {
  if (state_ == TcpState::kClosed) return;
  if (keepalive_ && (state_ == TcpState::kEstablished || state_ == TcpState::kCloseWait) && keepalive_at_.IsZero()) {
    keepalive_at_ = last_recv_time_.Add(keepalive_idle_);
  }
  Time next;
  for (const Time& t :
       {rto_at_, delack_at_, persist_at_, keepalive_at_, close_at_, recovery_at_, tlp_at_, release_at_}) {
    if (!t.IsZero() && (next.IsZero() || t.Before(next))) next = t;
  }
  if (next.IsZero()) return;
  if (!timer_armed_for_.IsZero() && !next.Before(timer_armed_for_)) return;
  timer_armed_for_ = next;
  Duration d = next.Sub(clock_->Now());
  if (d < Duration::zero()) d = Duration::zero();
  if (timer_) {
    timer_->Reset(d);
  } else {
    std::weak_ptr<TcpEndpoint> w = weak_from_this();
    timer_ = clock_->AfterFunc(d, [w] {
      if (auto self = w.lock()) self->OnTimer();
    });
  }
}

void TcpEndpoint::OnTimer() {
  {
    MutexLock lk(mu_);
    timer_armed_for_ = Time();
    if (state_ == TcpState::kClosed) return;
    const Time now = clock_->Now();
    auto due = [&](const Time& t) { return !t.IsZero() && !now.Before(t); };
    if (due(close_at_)) {
      close_at_ = Time();
      if (state_ == TcpState::kTimeWait || state_ == TcpState::kFinWait2) {
        TerminateLocked(Error());
        return;
      }
    }
    if (due(rto_at_)) {
      rto_at_ = Time();
      OnRtoLocked(now);
    }
    if (state_ != TcpState::kClosed && due(tlp_at_)) {
      tlp_at_ = Time();
      if (CanSendDataStateLocked()) OnTlpLocked(now);
    }
    if (state_ != TcpState::kClosed && due(recovery_at_)) {
      recovery_at_ = Time();
      if (in_recovery_ && sack_ok_ && snd_una_ < snd_max_) {
        // The oldest hole is still open: send it again now.
        rexmit_marks_.clear();
        rexmit_next_ = snd_una_;
        SeqNum hs;
        uint32_t hl;
        if (NextHoleLocked(&hs, &hl)) {
          ++counters_.lost_retransmits;
          SendOneLocked(hs, hl, true);
          rexmit_next_ = hs + hl;
          rexmit_marks_.push_back({hs, hs + hl, snd_max_});
        }
        ArmRecoveryTimerLocked(now);
        TrySendLocked();
      }
    }
    if (state_ != TcpState::kClosed && due(persist_at_)) {
      persist_at_ = Time();
      if (user_closed_ && persist_backoff_ >= cfg_.orphan_retries) {
        // Nobody will read what is left and the peer keeps its window shut.
        SendRstLocked(snd_nxt_);
        TerminateLocked(ErrTimeout());
        return;
      }
      if (snd_wnd_ == 0 && CanSendDataStateLocked()) {
        ++counters_.window_probes;
        SendProbeLocked();
        ++persist_backoff_;
        TrySendLocked();  // re-arms the probe
      }
    }
    if (due(release_at_)) {
      release_at_ = Time();
      ReleaseIdleBuffersLocked();
    }
    if (state_ != TcpState::kClosed && due(delack_at_)) {
      delack_at_ = Time();
      if (unacked_segments_ > 0 || ack_now_) SendAckLocked();
    }
    if (state_ != TcpState::kClosed && due(keepalive_at_)) {
      keepalive_at_ = Time();
      if (keepalive_ && (state_ == TcpState::kEstablished || state_ == TcpState::kCloseWait)) {
        const Time idle_end = last_recv_time_.Add(keepalive_idle_);
        if (now.Before(idle_end)) {
          keepalive_at_ = idle_end;
        } else if (keepalive_sent_ >= keepalive_count_) {
          TerminateLocked(ErrTimeout());
        } else {
          // RFC 9293 section 3.8.4.
          ++keepalive_sent_;
          ++counters_.keepalive_probes;
          SendProbeLocked();
          keepalive_at_ = now.Add(keepalive_interval_);
        }
      }
    }
    ArmTimerLocked();
  }
  Flush();
}

void TcpEndpoint::ScheduleBufferReleaseLocked() {
  if (!release_at_.IsZero()) return;
  release_at_ = clock_->Now().Add(kIdleBufferRelease);
  ArmTimerLocked();
}

void TcpEndpoint::ReleaseIdleBuffersLocked() {
  snd_buf_.Shrink();
  // An idle sender starts small again; the receive buffer keeps its size, as
  // the window the peer was told cannot be taken back.
  if (snd_buf_.empty() && !snd_buf_set_ && CanSendDataStateLocked()) {
    ResizeBufferLocked(snd_buf_, std::min(snd_buf_.limit(), std::min(cfg_.buf_start, cfg_.snd_buf_default)));
  }
  if (ooo_.empty()) rcv_buf_.Shrink();  // out-of-order bytes live beyond its end
}

void TcpEndpoint::OnRtoLocked(Time now) {
  if (snd_una_ == snd_max_ && state_ != TcpState::kSynSent && state_ != TcpState::kSynReceived) return;
  ++retries_;
  ++counters_.rto_events;
  stack_->mutable_stats().tcp_timeouts.fetch_add(1, std::memory_order_relaxed);
  const bool handshake = state_ == TcpState::kSynSent || state_ == TcpState::kSynReceived;
  const int limit = handshake ? cfg_.syn_retries : (user_closed_ ? cfg_.orphan_retries : cfg_.max_retries);
  if (retries_ > limit) {
    if (!handshake) SendRstLocked(snd_nxt_);
    TerminateLocked(ErrTimeout());
    return;
  }
  // RFC 6298 section 5.5 and 5.6.
  rtt_.Backoff();
  rtt_timing_ = false;
  if (handshake) {
    SendSynLocked();
    RestartRtoLocked(now);
    return;
  }
  // RFC 5681 section 3.1: ssthresh from the flight only on the first timeout.
  const uint32_t flight = snd_una_.SizeTo(snd_max_);
  if (retries_ == 1) {
    cc_->OnRto(flight, now);
  } else {
    cc_->set_cwnd(snd_mss_);
  }
  in_recovery_ = false;
  recovery_at_ = Time();
  tlp_at_ = Time();
  rexmit_marks_.clear();
  dupacks_ = 0;
  recover_ = snd_max_;  // RFC 6582 section 3.2 step 4
  snd_nxt_ = snd_una_;
  rexmit_next_ = snd_una_;
  if (snd_wnd_ == 0 && snd_una_ < snd_una_ + static_cast<uint32_t>(snd_buf_.size())) {
    // The peer's window is shut: probe it instead of resending.
    rto_at_ = Time();
    TrySendLocked();
    return;
  }
  RestartRtoLocked(now);
  // Resend the first segment (or FIN).
  const SeqNum data_end = snd_una_ + static_cast<uint32_t>(snd_buf_.size());
  SeqNum end = Min(snd_una_ + snd_mss_, data_end);
  if (const auto next = sacked_.NextAfter(snd_una_)) end = Min(end, next->start);
  if (snd_una_ < end || (fin_queued_ && snd_una_ == fin_seq_)) SendOneLocked(snd_una_, snd_una_.SizeTo(end), true);
  TrySendLocked();
}

}  // namespace halvern::tcpip
