// File: platform/tcpip/tcp_endpoint.h
//
// `TcpEndpoint`: one TCP connection (RFC 9293), with
//   - retransmission timeout per RFC 6298 (tcp_rtt.h), exponential back-off;
//   - window scaling and timestamps with PAWS (RFC 7323);
//   - selective acknowledgements (RFC 2018) and SACK-based loss recovery in
//     the manner of RFC 6675; NewReno recovery (RFC 6582) without SACK;
//   - congestion control NewReno or CUBIC (congestion.h);
//   - zero-window probes, keep-alive, half-close, TIME-WAIT, RFC 5961
//     challenge ACKs against blind RST and SYN.
//
// The user side (Read, Write, CloseWrite, Close, deadlines) blocks on a
// condition variable; blocked calls wake on data, deadline, Close or a
// connection error. Deadlines are on the stack's clock.
//
// Locking: one mutex per endpoint guards all its state. Packets produced
// under the lock are queued and written to the link after it is released,
// in order, by whichever task finds the queue not being written.
//
// RACK: with the stack's `rack` switch on, a hole below SACKed data is
// treated as lost only once a segment sent after it has been SACKed and a
// reordering window (a quarter of the smoothed RTT) has passed since the
// hole was sent (RFC 8985 section 6.2, simplified to per-hole send times);
// with it off, any hole below the highest SACKed byte counts as lost once
// recovery starts (RFC 6675 IsLost with DupThresh 3).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/tcpip/address.h"
#include "platform/tcpip/byte_ring.h"
#include "platform/tcpip/congestion.h"
#include "platform/tcpip/ip.h"
#include "platform/tcpip/link_endpoint.h"
#include "platform/tcpip/seq_range_set.h"
#include "platform/tcpip/stack.h"
#include "platform/tcpip/tcp_rtt.h"
#include "platform/tcpip/tcp_segment.h"
#include "platform/tcpip/wait_queue.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"

namespace halvern::tcpip {

enum class TcpState {
  kClosed,
  kListen,
  kSynSent,
  kSynReceived,
  kEstablished,
  kFinWait1,
  kFinWait2,
  kCloseWait,
  kClosing,
  kLastAck,
  kTimeWait,
};
const char* TcpStateName(TcpState s);

// A snapshot for tests and diagnostics.
struct TcpInfo {
  TcpState state = TcpState::kClosed;
  uint32_t cwnd = 0;
  uint32_t ssthresh = 0;
  uint32_t snd_mss = 0;
  uint32_t snd_wnd = 0;  // peer's window, scaled
  uint32_t rcv_wnd = 0;  // our advertised window
  int snd_wscale = -1;
  int rcv_wscale = -1;
  bool sack = false;
  bool timestamps = false;
  Duration srtt{0};
  Duration rto{0};
  int backoff = 0;
  uint64_t retransmits = 0;
  uint64_t rto_events = 0;
  uint64_t fast_recoveries = 0;
  uint64_t window_probes = 0;
  uint64_t lost_retransmits = 0;
  uint64_t tail_loss_probes = 0;
  uint64_t keepalive_probes = 0;
  uint64_t segments_sent = 0;
  uint64_t segments_received = 0;
  size_t send_buffered = 0;
  size_t recv_buffered = 0;
  size_t buffer_memory = 0;  // storage held by both buffers
  size_t send_buffer_size = 0;  // the buffers' sizes (claims on the stack's budget)
  size_t recv_buffer_size = 0;
  int parked_reads = 0;      // Read calls waiting for data now
  bool in_recovery = false;
  std::string congestion_control;
};

class TcpEndpoint : public std::enable_shared_from_this<TcpEndpoint> {
 public:
  // Buffers that stay empty this long give their memory back; a busy
  // connection does not pay an allocation each time they drain.
  static constexpr Duration kIdleBufferRelease = kSecond;

  ~TcpEndpoint();
  TcpEndpoint(const TcpEndpoint&) = delete;
  TcpEndpoint& operator=(const TcpEndpoint&) = delete;

  // User side. Read returns at least one byte or an error (ErrEOF() after the
  // peer's FIN, ErrTimeout(), ErrClosed(), ErrConnectionReset() ...).
  Result<size_t> Read(std::span<uint8_t> buf) HV_EXCLUDES(mu_);
  // Writes all of buf, blocking while the send buffer is full.
  Result<size_t> Write(std::span<const uint8_t> buf) HV_EXCLUDES(mu_);
  // Forms that never block, for one task serving many endpoints through
  // wait_queue(): TryRead fails with ErrWouldBlock() where Read would wait;
  // TryWrite takes what fits in the send buffer, failing with ErrWouldBlock()
  // when nothing does.
  Result<size_t> TryRead(std::span<uint8_t> buf) HV_EXCLUDES(mu_);
  Result<size_t> TryWrite(std::span<const uint8_t> buf) HV_EXCLUDES(mu_);
  // Sends FIN after the buffered data; reading goes on.
  Error CloseWrite() HV_EXCLUDES(mu_);
  // Closes both directions. Buffered data is still sent and the FIN exchange
  // finishes in the background, unless unread data is left, which resets the
  // connection (RFC 9293 section 3.6, as common stacks do).
  Error Close() HV_EXCLUDES(mu_);
  // Resets the connection at once.
  void Abort() HV_EXCLUDES(mu_);
  Error SetReadDeadline(Time t) HV_EXCLUDES(mu_);
  Error SetWriteDeadline(Time t) HV_EXCLUDES(mu_);

  // Options.
  void SetKeepAlive(bool on) HV_EXCLUDES(mu_);
  void SetKeepAliveIdle(Duration d) HV_EXCLUDES(mu_);
  void SetKeepAliveInterval(Duration d) HV_EXCLUDES(mu_);
  void SetKeepAliveCount(int n) HV_EXCLUDES(mu_);
  // Clamped to the stack's range.
  void SetSendBufferSize(size_t n) HV_EXCLUDES(mu_);
  void SetReceiveBufferSize(size_t n) HV_EXCLUDES(mu_);
  void SetNoDelay(bool on) HV_EXCLUDES(mu_);

  const TransportId& id() const { return id_; }
  TcpState state() HV_EXCLUDES(mu_);
  TcpInfo Info() HV_EXCLUDES(mu_);
  // Events: readable, writable, hang-up (peer finished or connection ended),
  // error. Registered channels get a non-blocking send on each event.
  WaitQueue& wait_queue() { return waiters_; }
  // Readiness now, as a mask of WaitQueue events.
  uint32_t Readiness() HV_EXCLUDES(mu_);

  // ---- Stack side. ----

  // An endpoint for an active open; call Connect next.
  static std::shared_ptr<TcpEndpoint> NewActive(std::shared_ptr<Stack> stack, const TransportId& id,
                                                std::shared_ptr<LinkEndpoint> link);
  // An endpoint in SYN-RECEIVED answering `syn`; the SYN-ACK is sent by
  // StartPassive.
  static std::shared_ptr<TcpEndpoint> NewPassive(std::shared_ptr<Stack> stack, const TransportId& id,
                                                 std::shared_ptr<LinkEndpoint> link, const TcpSegment& syn,
                                                 size_t rcv_buf);
  // SYN cookies (tcp_syn_cookie.h): the SYN-ACK answering `syn` with ISN
  // `iss`, sent without keeping any state; and, once the peer's ACK proves
  // the cookie, an endpoint in SYN-RECEIVED as if that SYN-ACK had been sent,
  // with `syn` rebuilt from the cookie and the ACK. Feed it the ACK next.
  static void SendStatelessSynAck(std::shared_ptr<Stack> stack, const TransportId& id,
                                  std::shared_ptr<LinkEndpoint> link, const TcpSegment& syn, SeqNum iss);
  static std::shared_ptr<TcpEndpoint> NewFromSynCookie(std::shared_ptr<Stack> stack, const TransportId& id,
                                                       std::shared_ptr<LinkEndpoint> link, const TcpSegment& syn,
                                                       SeqNum iss);
  // Sends the SYN (active) or SYN-ACK (passive).
  void Start() HV_EXCLUDES(mu_);
  // How often the SYN or SYN-ACK is sent again before the handshake fails.
  void SetSynRetries(int n) HV_EXCLUDES(mu_);
  // Closed once the handshake has completed or failed; then `HandshakeError`
  // tells which.
  DoneChan handshake_done() const { return handshake_done_; }
  Error HandshakeError() HV_EXCLUDES(mu_);
  // Called once, outside locks, when the handshake completes (nil error) or
  // fails.
  using HandshakeCallback = std::function<void(std::shared_ptr<TcpEndpoint>, Error)>;
  void SetOnHandshakeDone(HandshakeCallback f) HV_EXCLUDES(mu_);

  void HandleSegment(const IpPacket& ip, const TcpSegment& seg) HV_EXCLUDES(mu_);
  // A SYN that opens a new incarnation of this endpoint's four-tuple while it
  // lingers in TIME-WAIT (RFC 6191: a newer timestamp, or without one a
  // sequence number past the old connection's) ends it, so that the SYN can
  // go where any SYN goes; says whether it did. A client that reuses its port
  // soon after a server that closed first then connects at once, rather
  // than after a challenge ACK, its reset and a SYN retransmission.
  bool EndTimeWaitForSyn(const TcpSegment& seg) HV_EXCLUDES(mu_);
  // Ends the connection without sending anything (stack shutdown).
  void Shutdown(const Error& why) HV_EXCLUDES(mu_);

 private:
  TcpEndpoint(std::shared_ptr<Stack> stack, const TransportId& id, std::shared_ptr<LinkEndpoint> link);
  static std::shared_ptr<TcpEndpoint> MakePassive(std::shared_ptr<Stack> stack, const TransportId& id,
                                                  std::shared_ptr<LinkEndpoint> link, const TcpSegment& syn,
                                                  size_t rcv_buf, SeqNum iss);

  // Output.
  void SendSegmentLocked(SeqNum seq, uint8_t flags, size_t data_offset, size_t len) HV_REQUIRES(mu_);
  void SendAckLocked() HV_REQUIRES(mu_);
  void SendRstLocked(SeqNum seq) HV_REQUIRES(mu_);
  void SendSynLocked() HV_REQUIRES(mu_);
  void SendProbeLocked() HV_REQUIRES(mu_);
  // Sends what the windows allow: retransmissions in recovery, new data, FIN.
  void TrySendLocked() HV_REQUIRES(mu_);
  bool SendOneLocked(SeqNum seq, uint32_t max_len, bool retransmit) HV_REQUIRES(mu_);
  // The most data one segment carries: the MSS, or as many whole MSS as fit
  // a 64 KiB packet when the link cuts segments itself.
  uint32_t MaxSegmentDataLocked() const HV_REQUIRES(mu_);
  void Flush() HV_EXCLUDES(mu_);
  Result<size_t> ReadImpl(std::span<uint8_t> buf, bool block) HV_EXCLUDES(mu_);
  Result<size_t> WriteImpl(std::span<const uint8_t> buf, bool block) HV_EXCLUDES(mu_);

  // Input.
  void HandleSynSentLocked(const TcpSegment& seg) HV_REQUIRES(mu_);
  bool AcceptableLocked(const TcpSegment& seg) const HV_REQUIRES(mu_);
  // Returns false when the segment must be dropped after ACK processing.
  bool ProcessAckLocked(const TcpSegment& seg) HV_REQUIRES(mu_);
  void ProcessSackLocked(const TcpSegment& seg) HV_REQUIRES(mu_);
  // RACK: the newest send time among segments that [start, end) SACKs first.
  void NoteSackedSendTimesLocked(SeqNum start, SeqNum end) HV_REQUIRES(mu_);
  void DetectLostRetransmissionsLocked() HV_REQUIRES(mu_);
  void ProcessDataLocked(const TcpSegment& seg) HV_REQUIRES(mu_);
  void ProcessFinLocked() HV_REQUIRES(mu_);
  void ApplySynOptionsLocked(const TcpSegment& seg) HV_REQUIRES(mu_);
  void EnterRecoveryLocked() HV_REQUIRES(mu_);
  uint32_t PipeLocked() const HV_REQUIRES(mu_);
  // Next hole to retransmit in recovery: seq and length; false when none.
  bool NextHoleLocked(SeqNum* seq, uint32_t* len) HV_REQUIRES(mu_);
  void EstablishedLocked() HV_REQUIRES(mu_);

  // Windows.
  uint32_t RcvWindowLocked() HV_REQUIRES(mu_);
  uint16_t AdvertiseWindowLocked(bool syn) HV_REQUIRES(mu_);
  void MaybeSendWindowUpdateLocked() HV_REQUIRES(mu_);

  // Timers.
  void ArmTimerLocked() HV_REQUIRES(mu_);
  void OnTimer() HV_EXCLUDES(mu_);
  void OnRtoLocked(Time now) HV_REQUIRES(mu_);
  void ArmRecoveryTimerLocked(Time now) HV_REQUIRES(mu_);
  void ArmTlpLocked(Time now) HV_REQUIRES(mu_);
  void OnTlpLocked(Time now) HV_REQUIRES(mu_);
  void RestartRtoLocked(Time now) HV_REQUIRES(mu_);
  void OnDeadline() HV_EXCLUDES(mu_);
  void ScheduleBufferReleaseLocked() HV_REQUIRES(mu_);
  void ReleaseIdleBuffersLocked() HV_REQUIRES(mu_);

  // Buffer sizes are claims on the stack's budget (buffer_budget.h).
  // Resizes whatever the budget holds; GrowBufferLocked doubles a buffer up
  // to `ceiling` when the budget has room, and says whether it did.
  void ResizeBufferLocked(ByteRing& ring, size_t n) HV_REQUIRES(mu_);
  bool GrowBufferLocked(ByteRing& ring, size_t ceiling) HV_REQUIRES(mu_);
  // The peer sent up to the window's edge and the reader took at least half
  // the buffer since it last grew: the window, not the reader, is the limit.
  void MaybeGrowReceiveBufferLocked() HV_REQUIRES(mu_);
  // The writer finds the send buffer full with most of it in flight: the
  // buffer, not the congestion or peer window, is the limit.
  void MaybeGrowSendBufferLocked() HV_REQUIRES(mu_);
  void ArmDeadlineTimerLocked() HV_REQUIRES(mu_);
  uint32_t TsValLocked() const HV_REQUIRES(mu_);
  // An RTT sample from an echoed timestamp (RFC 7323 section 4.1), unless
  // the echo is implausible: ahead of our clock, or older than any timeout.
  void AddTsRttSampleLocked(uint32_t ts_ecr) HV_REQUIRES(mu_);

  // State changes.
  void SetStateLocked(TcpState s) HV_REQUIRES(mu_);
  // Ends the connection: error for users, timers stopped, unregistered.
  void TerminateLocked(const Error& err) HV_REQUIRES(mu_);
  void EnterTimeWaitLocked(Time now) HV_REQUIRES(mu_);
  void NotifyLocked(uint32_t events) HV_REQUIRES(mu_);
  bool CanSendDataStateLocked() const HV_REQUIRES(mu_);
  void FinishHandshakeLocked(const Error& err) HV_REQUIRES(mu_);
  Error UserErrorLocked() const HV_REQUIRES(mu_);

  const std::shared_ptr<Stack> stack_;
  const TransportId id_;
  const std::shared_ptr<LinkEndpoint> link_;
  const bool link_cuts_segments_;  // kCapTxSegmentationOffload
  const std::shared_ptr<qvtime::Clock> clock_;
  const DoneChan handshake_done_{0};
  WaitQueue waiters_;

  Mutex mu_;
  CondVar cv_;
  TcpSettings cfg_ HV_GUARDED_BY(mu_);
  TcpState state_ HV_GUARDED_BY(mu_) = TcpState::kClosed;
  bool active_open_ HV_GUARDED_BY(mu_) = false;
  bool registered_ HV_GUARDED_BY(mu_) = false;
  bool handshake_finished_ HV_GUARDED_BY(mu_) = false;
  Error handshake_err_ HV_GUARDED_BY(mu_);
  Error err_ HV_GUARDED_BY(mu_);          // terminal connection error
  bool user_closed_ HV_GUARDED_BY(mu_) = false;
  HandshakeCallback on_handshake_ HV_GUARDED_BY(mu_);
  bool call_on_handshake_ HV_GUARDED_BY(mu_) = false;
  // While a segment is handled, waking the user's tasks waits until mu_ is
  // released, so that they do not wake only to block on it.
  bool defer_wake_ HV_GUARDED_BY(mu_) = false;
  bool wake_pending_ HV_GUARDED_BY(mu_) = false;

  // Send sequence space (RFC 9293 section 3.3.1).
  SeqNum iss_ HV_GUARDED_BY(mu_);
  SeqNum snd_una_ HV_GUARDED_BY(mu_);
  SeqNum snd_nxt_ HV_GUARDED_BY(mu_);
  SeqNum snd_max_ HV_GUARDED_BY(mu_);  // highest sequence sent
  SeqNum snd_wl1_ HV_GUARDED_BY(mu_);
  SeqNum snd_wl2_ HV_GUARDED_BY(mu_);
  uint32_t snd_wnd_ HV_GUARDED_BY(mu_) = 0;
  uint32_t max_snd_wnd_ HV_GUARDED_BY(mu_) = 0;
  ByteRing snd_buf_ HV_GUARDED_BY(mu_);  // bytes from snd_una (after SYN)
  bool snd_buf_set_ HV_GUARDED_BY(mu_) = false;  // sized by the user: it does not grow
  bool fin_queued_ HV_GUARDED_BY(mu_) = false;
  bool fin_sent_ HV_GUARDED_BY(mu_) = false;
  SeqNum fin_seq_ HV_GUARDED_BY(mu_);
  uint32_t snd_mss_ HV_GUARDED_BY(mu_) = 536;
  uint16_t peer_mss_ HV_GUARDED_BY(mu_) = 0;
  bool no_delay_ HV_GUARDED_BY(mu_) = true;

  // Receive sequence space.
  SeqNum irs_ HV_GUARDED_BY(mu_);
  SeqNum rcv_nxt_ HV_GUARDED_BY(mu_);
  SeqNum rcv_adv_ HV_GUARDED_BY(mu_);  // right edge of the advertised window
  ByteRing rcv_buf_ HV_GUARDED_BY(mu_);  // readable bytes, then out-of-order space
  bool rcv_buf_set_ HV_GUARDED_BY(mu_) = false;
  size_t read_since_grow_ HV_GUARDED_BY(mu_) = 0;  // bytes the reader took since rcv_buf_ grew
  SeqRangeSet ooo_ HV_GUARDED_BY(mu_);   // out-of-order data held in rcv_buf_
  SeqNum last_ooo_start_ HV_GUARDED_BY(mu_);  // most recent out-of-order block (RFC 2018 ordering)
  bool peer_fin_ HV_GUARDED_BY(mu_) = false;  // FIN received and processed
  bool ooo_fin_ HV_GUARDED_BY(mu_) = false;   // FIN seen beyond a gap
  SeqNum ooo_fin_seq_ HV_GUARDED_BY(mu_);
  bool read_shut_ HV_GUARDED_BY(mu_) = false;

  // Options negotiated.
  int snd_wscale_ HV_GUARDED_BY(mu_) = 0;  // shift applied to the peer's window
  int rcv_wscale_ HV_GUARDED_BY(mu_) = 0;  // shift we apply to ours
  bool wscale_ok_ HV_GUARDED_BY(mu_) = false;
  bool sack_ok_ HV_GUARDED_BY(mu_) = false;
  bool ts_ok_ HV_GUARDED_BY(mu_) = false;
  uint32_t ts_recent_ HV_GUARDED_BY(mu_) = 0;
  uint32_t ts_offset_ HV_GUARDED_BY(mu_) = 0;
  SeqNum last_ack_sent_ HV_GUARDED_BY(mu_);

  // Retransmission and recovery.
  RttEstimator rtt_ HV_GUARDED_BY(mu_);
  std::unique_ptr<CongestionControl> cc_ HV_GUARDED_BY(mu_);
  SeqRangeSet sacked_ HV_GUARDED_BY(mu_);  // peer's SACK scoreboard
  bool in_recovery_ HV_GUARDED_BY(mu_) = false;
  SeqNum recover_ HV_GUARDED_BY(mu_);
  SeqNum rexmit_next_ HV_GUARDED_BY(mu_);  // holes below this were retransmitted
  int dupacks_ HV_GUARDED_BY(mu_) = 0;
  int retries_ HV_GUARDED_BY(mu_) = 0;     // consecutive timeouts
  bool rtt_timing_ HV_GUARDED_BY(mu_) = false;  // Karn timing without timestamps
  SeqNum rtt_seq_ HV_GUARDED_BY(mu_);
  Time rtt_start_ HV_GUARDED_BY(mu_);
  Time last_send_time_ HV_GUARDED_BY(mu_);      // of the latest new-data segment
  Time recovery_start_ HV_GUARDED_BY(mu_);
  Time last_sacked_send_time_ HV_GUARDED_BY(mu_);  // RACK: newest send time known delivered
  std::map<SeqNum, Time, SeqLess> send_times_ HV_GUARDED_BY(mu_);  // RACK: per segment start
  // Holes retransmitted in this recovery, with the highest sequence sent at
  // that moment: SACKs for data sent after a retransmission while its hole
  // stays open mean the retransmission was lost too.
  struct RexmitMark {
    SeqNum start, end, snd_max;
  };
  std::vector<RexmitMark> rexmit_marks_ HV_GUARDED_BY(mu_);

  // Delayed ACK.
  int unacked_segments_ HV_GUARDED_BY(mu_) = 0;
  bool ack_now_ HV_GUARDED_BY(mu_) = false;

  // Timer deadlines (zero Time: not armed).
  Time rto_at_ HV_GUARDED_BY(mu_);
  Time delack_at_ HV_GUARDED_BY(mu_);
  Time persist_at_ HV_GUARDED_BY(mu_);
  Time keepalive_at_ HV_GUARDED_BY(mu_);
  Time close_at_ HV_GUARDED_BY(mu_);  // TIME-WAIT and FIN-WAIT-2 limits
  // In recovery: when the oldest hole has gone unrepaired for a few RTTs,
  // its retransmission is taken as lost too (in the spirit of RFC 8985's
  // reordering timer), rather than waiting for the RTO.
  Time recovery_at_ HV_GUARDED_BY(mu_);
  // Tail loss probe (RFC 8985 section 7): when a flight goes unanswered for
  // two round trips, one segment is sent to draw an ACK, long before the RTO.
  Time tlp_at_ HV_GUARDED_BY(mu_);
  Time release_at_ HV_GUARDED_BY(mu_);  // see kIdleBufferRelease
  bool tlp_out_ HV_GUARDED_BY(mu_) = false;
  Time timer_armed_for_ HV_GUARDED_BY(mu_);
  std::shared_ptr<qvtime::TimerController> timer_ HV_GUARDED_BY(mu_);
  int persist_backoff_ HV_GUARDED_BY(mu_) = 0;
  bool keepalive_ HV_GUARDED_BY(mu_) = false;
  Duration keepalive_idle_ HV_GUARDED_BY(mu_);
  Duration keepalive_interval_ HV_GUARDED_BY(mu_);
  int keepalive_count_ HV_GUARDED_BY(mu_) = 9;
  int keepalive_sent_ HV_GUARDED_BY(mu_) = 0;
  Time last_recv_time_ HV_GUARDED_BY(mu_);

  // User deadlines.
  Time read_deadline_ HV_GUARDED_BY(mu_);
  Time write_deadline_ HV_GUARDED_BY(mu_);
  std::shared_ptr<qvtime::TimerController> deadline_timer_ HV_GUARDED_BY(mu_);
  Time deadline_timer_for_ HV_GUARDED_BY(mu_);

  // Output queue (see file comment).
  std::vector<PacketBufferPtr> out_ HV_GUARDED_BY(mu_);
  std::vector<PacketBufferPtr> out_spare_ HV_GUARDED_BY(mu_);
  bool flushing_ HV_GUARDED_BY(mu_) = false;

  TcpInfo counters_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::tcpip
