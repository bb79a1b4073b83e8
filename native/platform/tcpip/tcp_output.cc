// Segment output of TcpEndpoint: building segments, the send loop with its
// window, congestion and recovery rules, and the ordered flush to the link.
#include <algorithm>
#include <iterator>

#include "platform/tcpip/tcp_endpoint.h"
#include "platform/tcpip/tcp_packet.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {

uint32_t TcpEndpoint::TsValLocked() const {
  return static_cast<uint32_t>(stack_->Uptime() / kMillisecond) + ts_offset_;
}

uint32_t TcpEndpoint::RcvWindowLocked() {
  return static_cast<uint32_t>(std::min<size_t>(rcv_buf_.free(), 0x3fffffff));
}

uint16_t TcpEndpoint::AdvertiseWindowLocked(bool syn) {
  const uint32_t avail = RcvWindowLocked();
  if (syn) {
    const uint32_t w = std::min<uint32_t>(avail, 0xffff);
    rcv_adv_ = rcv_nxt_ + w;
    return static_cast<uint16_t>(w);
  }
  const SeqNum right = rcv_nxt_ + avail;
  // Receiver side of SWS avoidance (RFC 9293 section 3.8.6.2.2): move the
  // right edge only by at least min(buffer / 2, MSS).
  const uint32_t step = std::min<uint32_t>(static_cast<uint32_t>(rcv_buf_.limit() / 2), snd_mss_);
  if (right > rcv_adv_ && (rcv_adv_.SizeTo(right) >= step || !(rcv_nxt_ < rcv_adv_))) {
    const uint32_t raw = std::min<uint32_t>(avail >> rcv_wscale_, 0xffff);
    const SeqNum edge = rcv_nxt_ + (raw << rcv_wscale_);
    if (edge > rcv_adv_) rcv_adv_ = edge;
  }
  if (!(rcv_nxt_ < rcv_adv_)) return 0;
  // Rounded down: the peer's view of the edge may fall a little short of
  // ours, never beyond the buffer.
  const uint32_t w = rcv_nxt_.SizeTo(rcv_adv_);
  return static_cast<uint16_t>(std::min<uint32_t>(w >> rcv_wscale_, 0xffff));
}

void TcpEndpoint::MaybeSendWindowUpdateLocked() {
  if (state_ != TcpState::kEstablished && state_ != TcpState::kFinWait1 && state_ != TcpState::kFinWait2) return;
  const uint32_t adv = rcv_nxt_.SizeTo(rcv_adv_);
  const uint32_t avail = RcvWindowLocked();
  // Update when the window the peer knows has become small and reading freed
  // a worthwhile amount (two segments, or half the buffer).
  const uint32_t grow = avail > adv ? avail - adv : 0;
  const uint32_t limit = static_cast<uint32_t>(rcv_buf_.limit());
  if (grow >= std::min<uint32_t>(2 * snd_mss_, limit / 2) && adv < limit / 2) SendAckLocked();
}

void TcpEndpoint::SendSegmentLocked(SeqNum seq, uint8_t flags, size_t data_offset, size_t len) {
  PacketBufferPtr pkt = NewPacketBuffer(len, PacketBuffer::kDefaultHeadroom);
  if (len > 0) snd_buf_.CopyOut(data_offset, pkt->Append(len), len);
  if (len > snd_mss_) pkt->gso_size = static_cast<uint16_t>(snd_mss_);  // only where the link cuts it

  TcpOptionValues o;
  const bool syn = (flags & kTcpSyn) != 0;
  if (syn) {
    const uint32_t mtu = link_ ? link_->MTU() : 1500;
    o.mss = static_cast<uint16_t>(std::min<uint32_t>(mtu - IpHeaderSize(id_.local_address) - kTcpMinHeaderSize, 0xffff));
    const bool offer_ws = active_open_ ? cfg_.window_scaling : wscale_ok_;
    if (offer_ws) o.window_scale = static_cast<int8_t>(rcv_wscale_);
    o.sack_permitted = active_open_ ? cfg_.sack : sack_ok_;
    o.has_timestamps = active_open_ ? cfg_.timestamps : ts_ok_;
  } else {
    o.has_timestamps = ts_ok_;
  }
  if (o.has_timestamps) {
    o.ts_val = TsValLocked();
    o.ts_ecr = (flags & kTcpAck) != 0 ? ts_recent_ : 0;
  }
  if (!syn && sack_ok_ && !ooo_.empty() && (flags & kTcpRst) == 0) {
    // RFC 2018 section 4: the block with the newest data first, then the
    // highest others.
    const SeqRange first = ooo_.Find(last_ooo_start_).value_or(ooo_.front());
    o.sack_blocks[o.num_sack_blocks++] = {first.start, first.end};
    ooo_.ForEachFromTop([&](const SeqRange& r) {
      if (!(r == first)) o.sack_blocks[o.num_sack_blocks++] = {r.start, r.end};
      return o.num_sack_blocks < kTcpMaxSackBlocks;
    });
  }
  uint8_t opts[kTcpMaxOptionsSize];
  const size_t olen = WriteTcpOptions(o, opts);

  TcpFields f;
  f.src_port = id_.local_port;
  f.dst_port = id_.remote_port;
  f.seq = seq;
  f.flags = flags;
  if ((flags & kTcpAck) != 0) f.ack = rcv_nxt_;
  f.window = (flags & kTcpRst) != 0 ? 0 : AdvertiseWindowLocked(syn);
  const bool offload = link_cuts_segments_ || (link_ && (link_->Capabilities() & kCapTxChecksumOffload) != 0);
  PushTcpHeaders(*pkt, f, {opts, olen}, id_.local_address, id_.remote_address, stack_->NextIpv4Id(), offload);
  out_.push_back(std::move(pkt));
  ++counters_.segments_sent;
  if ((flags & kTcpAck) != 0) {
    last_ack_sent_ = rcv_nxt_;
    unacked_segments_ = 0;
    ack_now_ = false;
    delack_at_ = Time();
  }
}

void TcpEndpoint::SendAckLocked() { SendSegmentLocked(snd_nxt_, kTcpAck, 0, 0); }

void TcpEndpoint::SendRstLocked(SeqNum seq) {
  SendSegmentLocked(seq, kTcpRst | kTcpAck, 0, 0);
  stack_->mutable_stats().tcp_resets_sent.fetch_add(1, std::memory_order_relaxed);
}

void TcpEndpoint::SendSynLocked() {
  const uint8_t flags = state_ == TcpState::kSynSent ? kTcpSyn : (kTcpSyn | kTcpAck);
  if (!rtt_timing_ && retries_ == 0 && !ts_ok_) {
    rtt_timing_ = true;
    rtt_seq_ = iss_ + 1;
    rtt_start_ = clock_->Now();
  }
  SendSegmentLocked(iss_, flags, 0, 0);
  snd_nxt_ = iss_ + 1;
  snd_max_ = Max(snd_max_, snd_nxt_);
}

void TcpEndpoint::SendProbeLocked() {
  // An already acknowledged sequence number makes the peer answer with an
  // ACK carrying its current window (zero-window probe, keep-alive).
  SendSegmentLocked(snd_una_ - 1, kTcpAck, 0, 0);
}

uint32_t TcpEndpoint::MaxSegmentDataLocked() const {
  if (!link_cuts_segments_) return snd_mss_;
  const size_t room = kMaxIPPacketSize - IpHeaderSize(id_.local_address) - kTcpMinHeaderSize - kTcpMaxOptionsSize;
  return static_cast<uint32_t>(std::max<size_t>(room / snd_mss_, 1) * snd_mss_);
}

bool TcpEndpoint::SendOneLocked(SeqNum seq, uint32_t max_len, bool retransmit) {
  const SeqNum data_end = snd_una_ + static_cast<uint32_t>(snd_buf_.size());
  uint32_t len = std::min({max_len, seq.SizeTo(data_end), MaxSegmentDataLocked()});
  const bool fin = fin_queued_ && seq + len == fin_seq_;
  if (len == 0 && !fin) return false;
  uint8_t flags = kTcpAck;
  if (len > 0 && seq + len == data_end) flags |= kTcpPsh;
  if (fin) flags |= kTcpFin;
  SendSegmentLocked(seq, flags, snd_una_.SizeTo(seq), len);
  const Time now = clock_->Now();
  const SeqNum end = seq + len + (fin ? 1 : 0);
  if (fin) fin_sent_ = true;
  if (seq == snd_nxt_) snd_nxt_ = end;
  if (end > snd_max_) snd_max_ = end;
  if (retransmit) {
    ++counters_.retransmits;
    stack_->mutable_stats().tcp_retransmits.fetch_add(1, std::memory_order_relaxed);
    if (rtt_timing_ && seq < rtt_seq_) rtt_timing_ = false;  // Karn
  } else {
    if (!ts_ok_ && !rtt_timing_) {
      rtt_timing_ = true;
      rtt_seq_ = end;
      rtt_start_ = now;
    }
    last_send_time_ = now;
    if (!in_recovery_ && !tlp_out_) ArmTlpLocked(now);
  }
  if (cfg_.rack) {
    send_times_[seq] = now;  // a retransmission refreshes its entry
  }
  if (rto_at_.IsZero()) RestartRtoLocked(now);
  return true;
}

uint32_t TcpEndpoint::PipeLocked() const {
  // RFC 6675 section 4 "pipe", from ranges instead of per-segment marks:
  // outstanding bytes minus SACKed bytes minus holes below the highest SACK
  // (lost), plus the part of those holes already retransmitted.
  const uint32_t outstanding = snd_una_.SizeTo(snd_max_);
  if (sacked_.empty()) return outstanding;
  const SeqNum high = sacked_.back().end;
  const uint32_t sacked = static_cast<uint32_t>(sacked_.Bytes());
  const uint32_t below_high = snd_una_.SizeTo(high);
  uint32_t lost = below_high > sacked ? below_high - sacked : 0;
  uint32_t retrans = 0;
  if (snd_una_ < rexmit_next_) {
    const SeqNum r = Min(rexmit_next_, high);
    retrans = snd_una_.SizeTo(r) - sacked_.Covered(snd_una_, r);
  }
  const uint32_t gone = sacked + lost;
  const uint32_t base = outstanding > gone ? outstanding - gone : 0;
  return base + std::min(retrans, lost);
}

bool TcpEndpoint::NextHoleLocked(SeqNum* seq, uint32_t* len) {
  if (sacked_.empty()) return false;
  const SeqNum high = sacked_.back().end;
  SeqNum from = Max(rexmit_next_, snd_una_);
  const SeqNum gap = sacked_.NextGap(from);
  if (!(gap < high)) return false;
  // End of the hole: the start of the next SACKed range.
  const auto next = sacked_.NextAfter(gap);
  const SeqNum hole_end = next ? next->start : high;
  if (cfg_.rack) {
    // RACK (RFC 8985 section 6.2, simplified): the hole counts as lost only if
    // it was sent a reordering window before the newest delivered segment.
    const Duration reo = std::max(rtt_.Srtt() / 4, kMillisecond);
    Time sent;
    if (auto it = send_times_.upper_bound(gap); it != send_times_.begin()) sent = std::prev(it)->second;
    if (!sent.IsZero() && !sent.Add(reo).Before(last_sacked_send_time_) &&
        clock_->Now().Sub(sent) < rtt_.Srtt() + reo) {
      return false;
    }
  }
  *seq = gap;
  *len = std::min(gap.SizeTo(hole_end), snd_mss_);
  return *len > 0;
}

void TcpEndpoint::TrySendLocked() {
  const Time now = clock_->Now();
  for (int guard = 0; guard < 4096 && CanSendDataStateLocked(); ++guard) {
    const SeqNum data_end = snd_una_ + static_cast<uint32_t>(snd_buf_.size());
    const uint32_t cwnd = cc_->cwnd();
    const bool sack_recovery = in_recovery_ && sack_ok_;
    uint32_t pipe = 0;
    if (sack_recovery) {
      // RFC 6675 section 5 step (C): send while pipe < cwnd, holes first.
      pipe = PipeLocked();
      if (pipe >= cwnd) break;
      SeqNum hs;
      uint32_t hl;
      if (NextHoleLocked(&hs, &hl)) {
        SendOneLocked(hs, hl, true);
        rexmit_next_ = hs + hl;
        if (rexmit_marks_.size() < 1024) rexmit_marks_.push_back({hs, hs + hl, snd_max_});
        continue;
      }
    }
    // Skip data the peer already holds when resending after a timeout.
    if (snd_nxt_ < snd_max_ && sacked_.Contains(snd_nxt_)) {
      snd_nxt_ = Min(sacked_.NextGap(snd_nxt_), snd_max_);
      continue;
    }
    if (!(snd_nxt_ < data_end)) {
      // Only the FIN may be left.
      if (fin_queued_ && snd_nxt_ == fin_seq_) SendOneLocked(snd_nxt_, 0, fin_sent_);
      break;
    }
    const uint32_t in_flight = snd_una_.SizeTo(snd_nxt_);
    const uint32_t wnd_room = snd_nxt_.SizeTo(snd_una_ + snd_wnd_);
    const uint32_t cwnd_room = sack_recovery ? cwnd - pipe : (cwnd > in_flight ? cwnd - in_flight : 0);
    const uint32_t room = std::min(wnd_room, cwnd_room);
    if (room == 0) break;
    uint32_t len = std::min({room, snd_nxt_.SizeTo(data_end), MaxSegmentDataLocked()});
    if (snd_nxt_ < snd_max_) {
      // Do not resend across a SACKed range.
      if (const auto next = sacked_.NextAfter(snd_nxt_)) len = std::min(len, snd_nxt_.SizeTo(next->start));
    }
    const uint32_t left = snd_nxt_.SizeTo(data_end);
    if (len < snd_mss_ && len < left) {
      // Sender SWS avoidance (RFC 9293 section 3.8.6.2.1): no small segment
      // while data is in flight, unless it is half the largest window.
      if (in_flight > 0 && len < max_snd_wnd_ / 2) break;
    }
    if (!no_delay_ && len < snd_mss_ && in_flight > 0 && !fin_queued_) break;  // Nagle
    if (!SendOneLocked(snd_nxt_, len, snd_nxt_ < snd_max_)) break;
  }
  const SeqNum data_end = snd_una_ + static_cast<uint32_t>(snd_buf_.size());
  if (CanSendDataStateLocked() && snd_wnd_ == 0 && snd_nxt_ < data_end && snd_una_ == snd_nxt_ &&
      persist_at_.IsZero()) {
    // RFC 9293 section 3.8.6.1: probe a zero window.
    Duration d = rtt_.Rto();
    for (int i = 0; i < persist_backoff_ && d < 60 * kSecond; ++i) d *= 2;
    persist_at_ = now.Add(std::min(d, 60 * kSecond));
  }
  if (unacked_segments_ > 0 || ack_now_) {
    if (ack_now_ || unacked_segments_ >= 2) SendAckLocked();
    else if (delack_at_.IsZero()) delack_at_ = now.Add(cfg_.delayed_ack);
  }
  ArmTimerLocked();
}

void TcpEndpoint::Flush() {
  std::vector<PacketBufferPtr> batch;
  {
    MutexLock lk(mu_);
    if (flushing_ || out_.empty()) {
      batch.clear();
    } else {
      flushing_ = true;
      batch.swap(out_spare_);
      batch.push_back(PacketBufferPtr());  // marks "this task writes"
    }
  }
  for (bool writer = !batch.empty(); writer;) {
    {
      MutexLock lk(mu_);
      batch.clear();
      if (out_.empty()) {
        out_spare_.swap(batch);
        flushing_ = false;
        writer = false;
        continue;
      }
      batch.swap(out_);
    }
    stack_->Transmit(*link_, batch);
  }
  // Callbacks that a state change asked for, outside the lock.
  HandshakeCallback cb;
  Error err;
  {
    MutexLock lk(mu_);
    if (call_on_handshake_) {
      call_on_handshake_ = false;
      cb = std::move(on_handshake_);
      err = handshake_err_;
    }
  }
  if (cb) cb(shared_from_this(), err);
}

}  // namespace halvern::tcpip
