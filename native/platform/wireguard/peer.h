// File: platform/wireguard/peer.h
//
// A peer of the device: its handshake state, sessions, staged packets and
// timers. Peers are created and removed by the Device.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "net/netip/netip.h"
#include "platform/wireguard/bind.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/messages.h"
#include "platform/wireguard/noise.h"
#include "platform/wireguard/replay.h"
#include "qvtime/clock.h"

namespace halvern::wireguard {

class Device;

// Session states reported through the session-state callback.
enum PeerSessionState : int {
  kSessionNone = 0,
  kSessionHandshake = 1,
  kSessionEstablished = 2,
  kSessionExpired = 3,
};

// A transport session's keys and counters.
struct Keypair {
  Key send{};
  Key recv{};
  std::atomic<uint64_t> send_nonce{0};
  Mutex replay_mu;
  ReplayFilter replay HV_GUARDED_BY(replay_mu);
  bool initiator = false;
  Time created;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  Keypair() = default;
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
  ~Keypair();  // wipes the keys
};

// "peer(ABCD…wxyz)": the short text form of a public key in log lines.
std::string PeerKeyString(const Key& k);

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  const Key& public_key() const { return public_key_; }
  std::string String() const { return PeerKeyString(public_key_); }

  void SetPresharedKey(const Key& psk);
  // Peer handles may outlive their removal and their device: these then do
  // nothing (and report no prefixes).
  void SetAllowedIPs(const std::vector<netip::Prefix>& prefixes);
  std::vector<netip::Prefix> AllowedIPs() const;
  void SetEndpoint(EndpointPtr ep);
  EndpointPtr endpoint() const;
  // An authenticated packet from this peer arrived from `ep`: the peer roams
  // there, unless the bind has yet to learn whose endpoint it is.
  void ReceivedFrom(const EndpointPtr& ep);
  // The next packet sent to this peer starts a new handshake.
  void HandshakeOnNextPacket() { handshake_on_next_packet_.store(true); }
  // Starts a handshake now (subject to the initiation rate limit); a rekey.
  void SendHandshakeInitiation(bool is_retry);

  // Nanoseconds since the Unix epoch of the last completed handshake; 0: none.
  int64_t LastHandshakeNano() const { return last_handshake_nano_.load(std::memory_order_relaxed); }
  uint64_t RxBytes() const { return rx_bytes_.load(std::memory_order_relaxed); }
  uint64_t TxBytes() const { return tx_bytes_.load(std::memory_order_relaxed); }
  int SessionState() const { return session_state_.load(); }

  // For tests: the current sending keypair's next counter.
  void SetSendNonceForTesting(uint64_t n);
  bool HasCurrentKeypairForTesting() const;

 private:
  friend class Device;
  // Timers are modified for every batch of packets, so changing one only
  // moves its deadline; the armed clock timer re-arms itself when it fires
  // early and does nothing when the timer was deleted.
  struct Timer {
    std::shared_ptr<qvtime::TimerController> ctl;
    uint64_t gen = 0;
    bool pending = false;
    bool armed = false;
    Time deadline;
    Time armed_for;
  };
  enum TimerId { kRetransmitHandshake, kSendKeepalive, kNewHandshake, kZeroKeyMaterial, kNumTimers };

  Peer(Device* dev, std::weak_ptr<Device> weak_dev, const Key& pub, const StaticIdentity& id, const Key& psk);

  void ModTimerLocked(TimerId id, Duration d) HV_REQUIRES(mu_);
  void DelTimerLocked(TimerId id) HV_REQUIRES(mu_);
  void ArmTimerLocked(TimerId id, Duration d, Time deadline) HV_REQUIRES(mu_);
  void OnTimer(TimerId id, uint64_t gen);
  void StopTimers();
  Duration Jitter();

  // Sends `pkts` (at offset kMessageTransportHeaderSize in their buffers, with
  // room for padding and tag), or stages them and starts a handshake.
  // Each buffer has kSendOffset writable bytes in front of it for the bind.
  void SendPackets(std::span<const std::span<uint8_t>> bufs, std::span<const size_t> sizes);
  // Sending in two steps, so encryption can run on several tasks while the
  // datagrams still leave in order: PrepareSend encrypts in place and appends
  // the datagrams to `out` (false: nothing to send now); FinishSend sends them.
  struct Prepared {
    EndpointPtr ep;
    std::shared_ptr<Keypair> kp;
    uint64_t first = 0;
    size_t usable = 0;
    size_t out_begin = 0;
    bool data = false;
  };
  bool PrepareSend(std::span<const std::span<uint8_t>> bufs, std::span<const size_t> sizes,
                   std::vector<std::span<const uint8_t>>& out, Prepared* p);
  void FinishSend(const Prepared& p, std::span<const std::span<const uint8_t>> out);
  void StagePacket(std::span<const uint8_t> pkt);
  // Sends the priority message and staged packets; false when there were none.
  bool SendStagedPackets();
  void SendKeepalive();
  // Buffers start with kSendOffset bytes of headroom.
  void SendBuffers(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep);
  // One handshake message, copied behind headroom.
  void SendMessage(std::span<const uint8_t> msg, const EndpointPtr& ep);
  std::shared_ptr<Keypair> SendingKeypair();
  // Timer events.
  void TimersDataSent();
  void TimersDataReceived();
  void TimersAnyAuthenticatedPacketReceived();
  void TimersAnyAuthenticatedPacketSent();
  void TimersHandshakeComplete();
  void TimersSessionDerived();
  void ExpireCurrentKeypairs();
  void ZeroAndFlushAll();
  void SetSessionState(int state);
  // Installs a derived session; returns it.
  std::shared_ptr<Keypair> InstallSession(const SessionKeys& keys);
  // A received keypair was confirmed by traffic; promotes `next`.
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp);

  // dev_ only where the device is known alive: on its tasks (joined before
  // it goes) and in calls made through it. Public methods and timers go
  // through weak_dev_.
  Device* const dev_;
  const std::weak_ptr<Device> weak_dev_;
  const Key public_key_;
  CookieGenerator cookie_gen_;
  std::atomic<uint64_t> rx_bytes_{0}, tx_bytes_{0};
  std::atomic<int64_t> last_handshake_nano_{0};
  std::atomic<bool> handshake_on_next_packet_{false};
  std::atomic<int> session_state_{kSessionNone};
  std::atomic<bool> removed_{false};

  mutable Mutex mu_;  // before kp_mu_
  Handshake handshake_ HV_GUARDED_BY(mu_);
  std::deque<std::vector<uint8_t>> staged_ HV_GUARDED_BY(mu_);
  Timer timers_[kNumTimers] HV_GUARDED_BY(mu_);
  int handshake_attempts_ HV_GUARDED_BY(mu_) = 0;
  bool need_another_keepalive_ HV_GUARDED_BY(mu_) = false;
  bool sent_last_minute_handshake_ HV_GUARDED_BY(mu_) = false;
  bool priority_pending_ HV_GUARDED_BY(mu_) = false;
  Time last_sent_initiation_ HV_GUARDED_BY(mu_);

  mutable Mutex kp_mu_;
  std::shared_ptr<Keypair> previous_ HV_GUARDED_BY(kp_mu_);
  std::shared_ptr<Keypair> current_ HV_GUARDED_BY(kp_mu_);
  std::shared_ptr<Keypair> next_ HV_GUARDED_BY(kp_mu_);
  EndpointPtr endpoint_ HV_GUARDED_BY(kp_mu_);
};

}  // namespace halvern::wireguard
