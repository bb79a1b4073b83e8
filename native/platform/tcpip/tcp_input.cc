// Segment arrival processing of TcpEndpoint (RFC 9293 section 3.10.7).
#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/tcpip/errors.h"
#include "platform/tcpip/tcp_endpoint.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {

void TcpEndpoint::HandleSegment(const IpPacket&, const TcpSegment& seg) {
  bool wake = false;
  {
    MutexLock lk(mu_);
    defer_wake_ = true;
    ++counters_.segments_received;
    const Time now = clock_->Now();
    last_recv_time_ = now;
    keepalive_sent_ = 0;
    switch (state_) {
      case TcpState::kClosed:
      case TcpState::kListen:
        break;
      case TcpState::kSynSent:
        HandleSynSentLocked(seg);
        break;
      default: {
        // RFC 9293 3.10.7.4 first: sequence number check.
        if (!AcceptableLocked(seg)) {
          if (!seg.Has(kTcpRst)) SendAckLocked();
          break;
        }
        // RFC 7323 section 5.3: PAWS.
        if (ts_ok_ && seg.options.has_timestamps && !seg.Has(kTcpRst) &&
            static_cast<int32_t>(seg.options.ts_val - ts_recent_) < 0) {
          SendAckLocked();
          break;
        }
        // Second: RST (with RFC 5961 section 3.2 blind-reset protection).
        if (seg.Has(kTcpRst)) {
          if (seg.seq == rcv_nxt_) {
            const bool quiet = state_ == TcpState::kClosing || state_ == TcpState::kLastAck ||
                               state_ == TcpState::kTimeWait;
            TerminateLocked(quiet ? Error()
                                  : (state_ == TcpState::kSynReceived ? ErrConnectionRefused()
                                                                      : ErrConnectionReset()));
          } else {
            SendAckLocked();  // challenge ACK
          }
          break;
        }
        // Fourth: SYN in a synchronized state (RFC 5961 section 4.2).
        if (seg.Has(kTcpSyn)) {
          if (state_ == TcpState::kSynReceived && seg.seq == irs_) {
            SendSynLocked();  // our SYN-ACK was lost
          } else {
            SendAckLocked();  // challenge ACK
          }
          break;
        }
        // Fifth: the ACK field.
        if (!seg.Has(kTcpAck)) break;
        if (state_ == TcpState::kSynReceived) {
          if (!(snd_una_ < seg.ack && seg.ack <= snd_max_)) {
            SendRstLocked(seg.ack);
            break;
          }
          if (ts_ok_ && seg.options.has_timestamps && seg.options.ts_ecr != 0) {
            AddTsRttSampleLocked(seg.options.ts_ecr);
          } else if (rtt_timing_) {
            rtt_.AddSample(now.Sub(rtt_start_));
            rtt_timing_ = false;
          }
          snd_una_ = seg.ack;
          snd_wnd_ = static_cast<uint32_t>(seg.window) << snd_wscale_;
          max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
          snd_wl1_ = seg.seq;
          snd_wl2_ = seg.ack;
          EstablishedLocked();
          if (fin_queued_) {
            SetStateLocked(TcpState::kFinWait1);
            fin_seq_ = snd_una_ + static_cast<uint32_t>(snd_buf_.size());
          }
        }
        // RFC 7323 section 4.3: TS.Recent.
        if (ts_ok_ && seg.options.has_timestamps && seg.seq <= last_ack_sent_) ts_recent_ = seg.options.ts_val;
        if (!ProcessAckLocked(seg)) break;
        const bool fin_acked = fin_sent_ && fin_seq_ < snd_una_;
        switch (state_) {
          case TcpState::kFinWait1:
            if (fin_acked) {
              SetStateLocked(TcpState::kFinWait2);
              if (user_closed_) close_at_ = now.Add(cfg_.fin_wait2_timeout);
            }
            break;
          case TcpState::kClosing:
            if (fin_acked) EnterTimeWaitLocked(now);
            break;
          case TcpState::kLastAck:
            if (fin_acked) TerminateLocked(Error());
            break;
          case TcpState::kTimeWait:
            // A retransmitted FIN: acknowledge it and restart the 2 MSL wait.
            if (seg.Has(kTcpFin)) {
              ack_now_ = true;
              close_at_ = now.Add(cfg_.time_wait);
            }
            break;
          default:
            break;
        }
        if (state_ == TcpState::kClosed) break;
        // Seventh: segment text.
        if (!seg.payload.empty()) {
          if (state_ == TcpState::kEstablished || state_ == TcpState::kFinWait1 || state_ == TcpState::kFinWait2) {
            ProcessDataLocked(seg);
          } else {
            ack_now_ = true;
          }
        }
        if (state_ == TcpState::kClosed) break;
        // Eighth: FIN.
        if (seg.Has(kTcpFin) && !peer_fin_ && state_ != TcpState::kTimeWait) {
          const SeqNum fin_at = seg.seq + static_cast<uint32_t>(seg.payload.size());
          if (fin_at == rcv_nxt_) {
            ProcessFinLocked();
          } else if (rcv_nxt_ < fin_at) {
            ooo_fin_ = true;
            ooo_fin_seq_ = fin_at;
            ack_now_ = true;
          }
        }
        TrySendLocked();
        break;
      }
    }
    if (state_ == TcpState::kTimeWait && ack_now_) SendAckLocked();
    ArmTimerLocked();
    defer_wake_ = false;
    wake = std::exchange(wake_pending_, false);
  }
  if (wake) cv_.SignalAll();
  Flush();
}

void TcpEndpoint::HandleSynSentLocked(const TcpSegment& seg) {
  // RFC 9293 section 3.10.7.3.
  const bool has_ack = seg.Has(kTcpAck);
  if (has_ack && (seg.ack <= iss_ || snd_max_ < seg.ack)) {
    if (!seg.Has(kTcpRst)) {
      SendSegmentLocked(seg.ack, kTcpRst, 0, 0);
      stack_->mutable_stats().tcp_resets_sent.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (seg.Has(kTcpRst)) {
    if (has_ack) TerminateLocked(ErrConnectionRefused());
    return;
  }
  if (!seg.Has(kTcpSyn)) return;
  irs_ = seg.seq;
  rcv_nxt_ = seg.seq + 1;
  ApplySynOptionsLocked(seg);
  const Time now = clock_->Now();
  if (has_ack) {
    if (ts_ok_ && seg.options.ts_ecr != 0) {
      AddTsRttSampleLocked(seg.options.ts_ecr);
    } else if (rtt_timing_ && retries_ == 0) {
      rtt_.AddSample(now.Sub(rtt_start_));
    }
    rtt_timing_ = false;
    snd_una_ = seg.ack;
    snd_nxt_ = Max(snd_nxt_, snd_una_);
    snd_wnd_ = seg.window;  // not scaled in a SYN
    max_snd_wnd_ = snd_wnd_;
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    rcv_adv_ = rcv_nxt_ + std::min<uint32_t>(RcvWindowLocked(), 0xffff);
    EstablishedLocked();
    SendAckLocked();
  } else {
    // Simultaneous open.
    rcv_adv_ = rcv_nxt_;
    SetStateLocked(TcpState::kSynReceived);
    active_open_ = false;
    SendSynLocked();
  }
}

void TcpEndpoint::AddTsRttSampleLocked(uint32_t ts_ecr) {
  const int32_t ms = static_cast<int32_t>(TsValLocked() - ts_ecr);
  if (ms < 0 || std::chrono::milliseconds(ms) > RttEstimator::kMaxRto) return;
  rtt_.AddSample(std::chrono::milliseconds(ms));
}

bool TcpEndpoint::AcceptableLocked(const TcpSegment& seg) const {
  const uint32_t len = seg.SeqLen();
  const uint32_t wnd = rcv_nxt_.SizeTo(rcv_adv_);
  if (wnd == 0) {
    // A zero window still takes ACKs, RSTs and probes at the exact edge.
    return seg.seq == rcv_nxt_;
  }
  if (len == 0) return seg.seq.InWindow(rcv_nxt_, wnd);
  return seg.seq.InWindow(rcv_nxt_, wnd) || (seg.seq + (len - 1)).InWindow(rcv_nxt_, wnd);
}

void TcpEndpoint::DetectLostRetransmissionsLocked() {
  if (!in_recovery_ || sacked_.empty() || rexmit_marks_.empty()) return;
  const SeqNum high = sacked_.back().end;
  // A little reordering is tolerated before a retransmission counts as lost.
  const uint32_t slack = 3 * snd_mss_;
  size_t keep = 0;
  for (size_t i = 0; i < rexmit_marks_.size(); ++i) {
    const RexmitMark m = rexmit_marks_[i];
    if (!(snd_una_ < m.end) || sacked_.Covered(m.start, m.end) == m.start.SizeTo(m.end)) continue;  // delivered
    if (m.snd_max + slack < high) {
      // Lost again: send the hole once more.
      ++counters_.lost_retransmits;
      if (m.start < rexmit_next_) rexmit_next_ = Max(m.start, snd_una_);
      continue;
    }
    rexmit_marks_[keep++] = m;
  }
  rexmit_marks_.resize(keep);
}

void TcpEndpoint::NoteSackedSendTimesLocked(SeqNum start, SeqNum end) {
  // Only the parts not SACKed before: each segment is looked at once, not on
  // every ACK that repeats its block.
  for (SeqNum p = start; p < end;) {
    const SeqNum gap = sacked_.NextGap(p);
    if (!(gap < end)) break;
    const auto next = sacked_.NextAfter(gap);
    const SeqNum stop = next && next->start < end ? next->start : end;
    for (auto it = send_times_.lower_bound(gap); it != send_times_.end() && it->first < stop; ++it) {
      if (last_sacked_send_time_.Before(it->second)) last_sacked_send_time_ = it->second;
    }
    p = stop;
  }
}

void TcpEndpoint::ProcessSackLocked(const TcpSegment& seg) {
  for (uint8_t i = 0; i < seg.options.num_sack_blocks; ++i) {
    const auto& b = seg.options.sack_blocks[i];
    // Ignore D-SACKs and blocks outside what is outstanding.
    if (!(snd_una_ < b.end) || !(b.start < b.end) || snd_max_ < b.end) continue;
    const SeqNum start = Max(b.start, snd_una_);
    if (cfg_.rack) NoteSackedSendTimesLocked(start, b.end);
    sacked_.Add(start, b.end);  // beyond the cap the block is forgotten: that data is just sent again
  }
}

bool TcpEndpoint::ProcessAckLocked(const TcpSegment& seg) {
  const SeqNum ack = seg.ack;
  const Time now = clock_->Now();
  if (snd_max_ < ack) {
    // Acknowledges something not yet sent.
    SendAckLocked();
    return false;
  }
  // RFC 9293 3.10.7.4: window update.
  bool window_changed = false;
  if (snd_una_ <= ack && (snd_wl1_ < seg.seq || (snd_wl1_ == seg.seq && snd_wl2_ <= ack))) {
    const uint32_t w = static_cast<uint32_t>(seg.window) << snd_wscale_;
    window_changed = w != snd_wnd_;
    snd_wnd_ = w;
    snd_wl1_ = seg.seq;
    snd_wl2_ = ack;
    max_snd_wnd_ = std::max(max_snd_wnd_, w);
    if (w > 0) {
      persist_at_ = Time();
      persist_backoff_ = 0;
    }
  }
  if (ack < snd_una_) return true;  // an old duplicate; its data may still count

  const uint64_t sacked_before = sacked_.Bytes();
  if (sack_ok_) {
    ProcessSackLocked(seg);
    DetectLostRetransmissionsLocked();
  }
  const bool new_sack = sacked_.Bytes() > sacked_before;

  if (snd_una_ < ack) {
    const uint32_t acked = snd_una_.SizeTo(ack);
    const uint32_t in_flight = snd_una_.SizeTo(snd_max_);
    uint32_t data_acked = acked;
    if (fin_sent_ && fin_seq_ < ack) --data_acked;
    data_acked = std::min<uint32_t>(data_acked, static_cast<uint32_t>(snd_buf_.size()));
    snd_buf_.Consume(data_acked);
    if (snd_buf_.empty()) ScheduleBufferReleaseLocked();
    snd_una_ = ack;
    if (snd_nxt_ < snd_una_) snd_nxt_ = snd_una_;
    if (rexmit_next_ < snd_una_) rexmit_next_ = snd_una_;
    sacked_.RemoveBelow(snd_una_);
    if (cfg_.rack) {
      // Keep the entry of the segment that holds snd_una.
      auto keep = send_times_.upper_bound(snd_una_);
      if (keep != send_times_.begin()) send_times_.erase(send_times_.begin(), std::prev(keep));
    }
    // RTT sample: timestamps (RFC 7323 section 4.1) or Karn's timed segment.
    if (ts_ok_ && seg.options.has_timestamps && seg.options.ts_ecr != 0) {
      AddTsRttSampleLocked(seg.options.ts_ecr);
    } else if (rtt_timing_ && rtt_seq_ <= ack) {
      rtt_.AddSample(now.Sub(rtt_start_));
      rtt_timing_ = false;
    }
    rtt_.ResetBackoff();
    retries_ = 0;
    if (in_recovery_) {
      if (recover_ <= ack) {
        // RFC 6582 section 3.2 step 3: full acknowledgement.
        in_recovery_ = false;
        cc_->OnRecoveryEnd();
        dupacks_ = 0;
        rexmit_marks_.clear();
        recovery_at_ = Time();
      } else if (sack_ok_) {
        ArmRecoveryTimerLocked(now);  // progress: the next hole gets its own time
      } else {
        // RFC 6582 step 3 partial ACK: resend the next hole, deflate.
        SendOneLocked(snd_una_, snd_mss_, true);
        const uint32_t c = cc_->cwnd();
        cc_->set_cwnd(c > data_acked ? c - data_acked + (data_acked >= snd_mss_ ? snd_mss_ : 0) : snd_mss_);
        RestartRtoLocked(now);
      }
    } else {
      dupacks_ = 0;
      cc_->OnAck(data_acked, in_flight, now, rtt_.Srtt());
    }
    tlp_out_ = false;
    if (snd_una_ == snd_max_) {
      rto_at_ = Time();
      tlp_at_ = Time();
    } else {
      RestartRtoLocked(now);
      ArmTlpLocked(now);
    }
    NotifyLocked(WaitQueue::kWritable);
    return true;
  }

  // ack == snd_una: a duplicate ACK (RFC 5681 section 2), or new SACK news.
  if (snd_una_ == snd_max_) return true;
  const bool dup = (seg.payload.empty() && !seg.Has(kTcpSyn) && !seg.Has(kTcpFin) && !window_changed) || new_sack;
  if (!dup) return true;
  ++dupacks_;
  if (in_recovery_) {
    if (!sack_ok_) cc_->set_cwnd(cc_->cwnd() + snd_mss_);  // RFC 6582 step 4: inflate
    return true;
  }
  // RFC 6675 IsLost(snd_una): DupThresh segments SACKed above it.
  const bool sack_lost = sack_ok_ && sacked_.Bytes() > 2ull * snd_mss_;
  if (dupacks_ >= 3 || sack_lost) {
    // RFC 6582 section 3.2 step 2: only once per window.
    if (recover_ < snd_una_ || recover_ == iss_ || snd_una_ == recover_) EnterRecoveryLocked();
  }
  return true;
}

void TcpEndpoint::EnterRecoveryLocked() {
  const Time now = clock_->Now();
  in_recovery_ = true;
  tlp_at_ = Time();
  recover_ = snd_max_;
  recovery_start_ = now;
  ++counters_.fast_recoveries;
  const uint32_t flight = snd_una_.SizeTo(snd_max_);
  cc_->OnLoss(flight, now);
  rexmit_next_ = snd_una_;
  rexmit_marks_.clear();
  // Fast retransmit of the first hole (RFC 5681 section 3.2 step 3).
  SeqNum end = snd_una_ + snd_mss_;
  if (const auto next = sacked_.NextAfter(snd_una_)) end = Min(end, next->start);
  SendOneLocked(snd_una_, snd_una_.SizeTo(end), true);
  rexmit_next_ = end;
  rexmit_marks_.push_back({snd_una_, end, snd_max_});
  if (sack_ok_) ArmRecoveryTimerLocked(now);
  if (!sack_ok_) cc_->set_cwnd(cc_->ssthresh() + 3 * snd_mss_);
  RestartRtoLocked(now);
}

bool TcpEndpoint::EndTimeWaitForSyn(const TcpSegment& seg) {
  if (!seg.Has(kTcpSyn) || seg.Has(kTcpAck) || seg.Has(kTcpRst)) return false;
  MutexLock lk(mu_);
  if (state_ != TcpState::kTimeWait) return false;
  if (ts_ok_ && seg.options.has_timestamps && seg.options.ts_val != ts_recent_) {
    // PAWS keeps either incarnation's old segments out of the other.
    if (static_cast<int32_t>(seg.options.ts_val - ts_recent_) < 0) return false;
  } else if (!(rcv_nxt_ < seg.seq) || !(snd_max_ < SeqNum(stack_->NewIsn(id_)))) {
    // By sequence numbers alone, both ways: the peer's new ones past what it
    // sent, and ours (the clock-driven ISN the new connection gets) past
    // what we sent.
    return false;
  }
  TerminateLocked(Error());
  return true;
}

void TcpEndpoint::ProcessDataLocked(const TcpSegment& seg) {
  SeqNum seq = seg.seq;
  std::span<const uint8_t> data = seg.payload;
  if (seq < rcv_nxt_) {
    const uint32_t skip = seq.SizeTo(rcv_nxt_);
    if (skip >= data.size()) {
      ack_now_ = true;  // duplicate
      return;
    }
    data = data.subspan(skip);
    seq = rcv_nxt_;
  }
  const uint32_t room = seq.SizeTo(rcv_adv_);
  if (data.size() > room) {
    data = data.first(room);
    ack_now_ = true;
  }
  if (data.empty()) {
    ack_now_ = true;
    return;
  }
  if (read_shut_) {
    // Data for a socket nobody reads any more (RFC 9293 section 3.6).
    SendRstLocked(snd_nxt_);
    TerminateLocked(Error());
    return;
  }
  const SeqNum end = seq + static_cast<uint32_t>(data.size());
  if (seq != rcv_nxt_ && !ooo_.Add(seq, end)) {
    // Too many holes already: dropped, not stored; the peer sends it again.
    ack_now_ = true;
    return;
  }
  rcv_buf_.WriteAt(rcv_buf_.size() + rcv_nxt_.SizeTo(seq), data);
  if (seq == rcv_nxt_) {
    rcv_buf_.Commit(data.size());
    rcv_nxt_ = end;
    if (!ooo_.empty()) {
      // Data that filled a hole: take in what is now contiguous and ACK at
      // once (RFC 5681 section 4.2).
      while (!ooo_.empty() && ooo_.front().start <= rcv_nxt_) {
        const SeqNum e = ooo_.front().end;
        if (rcv_nxt_ < e) {
          rcv_buf_.Commit(rcv_nxt_.SizeTo(e));
          rcv_nxt_ = e;
        }
        ooo_.RemoveBelow(rcv_nxt_);
      }
      ack_now_ = true;
    }
    // A coalesced segment counts as the segments it was made of, so the
    // acknowledgement every second segment still goes out.
    unacked_segments_ += (static_cast<uint32_t>(data.size()) + snd_mss_ - 1) / snd_mss_;
    MaybeGrowReceiveBufferLocked();
    NotifyLocked(WaitQueue::kReadable);
  } else {
    last_ooo_start_ = seq;
    ack_now_ = true;  // immediate duplicate ACK with SACK blocks
  }
  if (ooo_fin_ && ooo_fin_seq_ == rcv_nxt_) ProcessFinLocked();
}

void TcpEndpoint::ProcessFinLocked() {
  rcv_nxt_ += 1;
  peer_fin_ = true;
  ooo_fin_ = false;
  ack_now_ = true;
  const Time now = clock_->Now();
  switch (state_) {
    case TcpState::kSynReceived:
    case TcpState::kEstablished:
      SetStateLocked(TcpState::kCloseWait);
      break;
    case TcpState::kFinWait1:
      if (fin_sent_ && fin_seq_ < snd_una_) {
        SendAckLocked();
        EnterTimeWaitLocked(now);
      } else {
        SetStateLocked(TcpState::kClosing);
      }
      break;
    case TcpState::kFinWait2:
      SendAckLocked();
      EnterTimeWaitLocked(now);
      break;
    default:
      break;
  }
  NotifyLocked(WaitQueue::kReadable | WaitQueue::kHangUp);
}

}  // namespace halvern::tcpip
