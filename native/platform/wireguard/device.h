// File: platform/wireguard/device.h
//
// A WireGuard device: reads IP packets from a TUN device, encrypts them to the
// peer that the destination routes to, and sends them through a UDP bind; the
// reverse for received datagrams. Peers are added explicitly or learnt on
// demand through a lookup function.
//
// Tasks: one reads the TUN device and encrypt workers send what it read; one
// receives from the bind per receive function and decrypt workers open what
// it received and write it to the TUN device (small batches found with
// nothing ahead of them are carried through by the reading task itself);
// handshake workers handle handshake messages; per-peer timers run on the
// device's clock. No lock is held across I/O or callbacks.
//
// Callbacks and where they run:
//   PeerByPacketFunc   an encrypt worker or the TUN reader, for each packet read
//                      from the TUN
//   PeerLookupFunc     an encrypt worker or the TUN reader (a packet to an
//                      unknown peer) or a
//                      handshake worker (an initiation from an unknown key)
//   SessionStateFunc   any task that changes a session: handshake and decrypt
//                      workers, receive tasks, timers, and the caller of RemovePeer,
//                      RemoveAllPeers or Close
//   PriorityMessageFunc  a handshake or decrypt worker, a receive task, or a
//                        timer
//   DeviceLogger       any of the above
// A callback may call any method of the Device or its peers except Up and
// Down (which wait for the receiving tasks and refuse to run on one). Close
// from a callback returns at once and the device finishes closing on a task
// of its own; Wait() reports when it has. Callbacks should return quickly:
// the task they run on moves packets.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/sprintf.h"
#include "net/netip/netip.h"
#include "platform/wireguard/allowed_ips.h"
#include "platform/wireguard/bind.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/handshake_queue.h"
#include "platform/wireguard/in_order.h"
#include "platform/wireguard/messages.h"
#include "platform/wireguard/noise.h"
#include "platform/wireguard/peer.h"
#include "platform/wireguard/pipeline.h"
#include "platform/wireguard/ratelimiter.h"
#include "platform/wireguard/tun.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::wireguard {

struct KeyHash {
  size_t operator()(const Key& k) const {
    size_t h;
    static_assert(sizeof h <= kKeySize);
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

// The device's log output: a format (only %v and %s verbs) and the text forms
// of its arguments, so a consumer can rewrite arguments before formatting.
using DeviceLogFunc = std::function<void(std::string_view format, std::span<const std::string> args)>;
struct DeviceLogger {
  DeviceLogFunc verbosef;
  DeviceLogFunc errorf;
};

// Counters the device bumps; owned by the caller.
struct DeviceCounters {
  std::atomic<int64_t> initiation_tx_attempt_initial{0};
  std::atomic<int64_t> initiation_tx_attempt_retry{0};
  std::atomic<int64_t> response_tx_attempt{0};
  std::atomic<int64_t> cookie_reply_tx_attempt{0};
  std::atomic<int64_t> handshake_initiator_completed{0};
  std::atomic<int64_t> handshake_responder_completed{0};
  // Transport messages whose counter the session has seen or left behind:
  // refused before they are opened.
  std::atomic<int64_t> transport_rx_dropped_replay{0};
  // Transport messages that named no session of ours, an expired one, or
  // failed to open: forged (or corrupted) data.
  std::atomic<int64_t> transport_rx_rejected{0};
  // Handshake messages refused: no queue room (for anyone, or for their
  // source), over their source's rate limit under load, or not valid
  // (macs, decryption, unknown or replayed peer).
  std::atomic<int64_t> handshake_rx_dropped_queue{0};
  std::atomic<int64_t> handshake_rx_dropped_ratelimit{0};
  std::atomic<int64_t> handshake_rx_rejected{0};
  // Handshake messages that got as far as a mac check, the first crypto a
  // message costs; what the receive task refused never does.
  std::atomic<int64_t> handshake_rx_mac_checked{0};
  // Datagrams of no message type, or of a handshake type's wrong size:
  // garbage, refused when sorted.
  std::atomic<int64_t> rx_garbage{0};
};

struct DeviceOptions {
  // Handshake messages waiting to be handled (0: 1024). A queue an eighth
  // full, or a source that has used its share of it, puts the device under
  // load for a second: it then asks for cookies and rate-limits each source.
  size_t inbound_queue_size = 0;
  // Packets held per peer while its handshake runs (0: 1024).
  size_t outbound_queue_size = 0;
  DeviceCounters* counters = nullptr;
  std::shared_ptr<qvtime::Clock> clock;  // null: the system clock
};

struct PeerConfig {
  std::vector<netip::Prefix> allowed_ips;
  Key preshared_key{};
  EndpointPtr endpoint;  // may be null
};

using PeerLookupFunc = std::function<std::optional<PeerConfig>(const Key& public_key)>;
using PeerByPacketFunc =
    std::function<std::optional<Key>(const netip::Addr& src, const netip::Addr& dst, std::span<const uint8_t> pkt)>;
using SessionStateFunc = std::function<void(const Key& public_key, int state)>;
using PriorityMessageFunc = std::function<std::vector<uint8_t>(const Key& public_key)>;

class Device : public std::enable_shared_from_this<Device> {
 public:
  static std::shared_ptr<Device> New(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceLogger logger,
                                     DeviceOptions opts = {});
  ~Device();

  // Opens the bind and starts moving packets. Both are errors in a callback.
  Error Up();
  Error Down();
  // Closes the TUN device and the bind and stops every task; idempotent.
  // In a callback it only starts closing (see above).
  void Close();
  // Closed when the device has closed, for any reason.
  DoneChan Wait() const { return closed_; }

  Error SetPrivateKey(const Key& private_key);
  Key PublicKey() const;
  // Takes effect at the next Up.
  void SetListenPort(uint16_t port);

  // Adds a peer explicitly; an error when the key is ours or already present.
  Result<std::shared_ptr<Peer>> NewPeer(const Key& public_key);
  // The peer held for the key, without creating it; null when none.
  std::shared_ptr<Peer> LookupActivePeer(const Key& public_key) const;
  void RemovePeer(const Key& public_key);
  void RemoveAllPeers();
  std::vector<Key> PeerKeys() const;

  void SetPeerLookupFunc(PeerLookupFunc f);
  void SetPeerByPacketFunc(PeerByPacketFunc f);
  void SetSessionStateFunc(SessionStateFunc f);
  void SetPriorityMessageFunc(PriorityMessageFunc f);

  const std::shared_ptr<Bind>& bind() const { return bind_; }
  const std::shared_ptr<Tun>& tun() const { return tun_; }
  qvtime::Clock& clock() const { return *clock_; }

  // For tests: treat every handshake as arriving under load.
  void SetUnderLoadForTesting(bool on) { force_under_load_.store(on); }
  // For tests: batches and handshake messages taken from the TUN device or
  // the bind and not yet handled.
  int64_t PendingWorkForTesting() const { return inflight_.load(); }

 private:
  friend class Peer;
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null for a handshake in progress
  };

  Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceLogger logger, DeviceOptions opts);
  void Start();

  // Marks the calling thread as running this device's work (a task of the
  // device or a peer timer) while in scope, so calls that wait for the
  // device's tasks can tell they would wait for themselves.
  class TaskScope {
   public:
    explicit TaskScope(const Device* d);
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

   private:
    const Device* prev_;
  };
  bool OnOwnTask() const;

  template <typename... Args>
  void Logv(std::string_view format, const Args&... args) const {
    if (!logger_.verbosef) return;
    std::string texts[sizeof...(Args) + 1] = {Sprint(args)...};
    logger_.verbosef(format, std::span<const std::string>(texts, sizeof...(Args)));
  }
  // For messages refused on the handshake path, which a flood makes as
  // fast as it sends: at most a few lines a second, the counters count.
  template <typename... Args>
  void LogRejected(std::string_view format, const Args&... args) {
    if (RejectLogDue()) Logv(format, args...);
  }
  // Whether a refusal may be logged now; asked before the line's arguments
  // are made where a flood makes the refusals.
  bool RejectLogDue() {
    if (!logger_.verbosef) return false;
    MutexLock l(reject_log_mu_);
    return reject_log_.Take(clock_->Now());
  }
  template <typename... Args>
  void Loge(std::string_view format, const Args&... args) const {
    if (!logger_.errorf) return;
    std::string texts[sizeof...(Args) + 1] = {Sprint(args)...};
    logger_.errorf(format, std::span<const std::string>(texts, sizeof...(Args)));
  }

  struct TxBatch {
    explicit TxBatch(size_t n);
    std::vector<std::unique_ptr<uint8_t[]>> storage;
    std::vector<uint8_t*> ptrs;
    std::vector<size_t> sizes;
    size_t n = 0;
    uint64_t seq = 0;
    // Sealed messages and the peers they go to, kept with the batch so any
    // task may send it.
    std::vector<std::span<const uint8_t>> out;
    std::vector<std::pair<std::shared_ptr<Peer>, Peer::Prepared>> sends;
  };
  struct RxBatch {
    explicit RxBatch(size_t n);
    std::vector<std::unique_ptr<uint8_t[]>> storage;
    std::vector<RecvPacket> pkts;
    size_t n = 0;
    std::vector<size_t> transport;  // indices of transport messages
    uint64_t seq = 0;
    std::vector<std::span<uint8_t>> writes;  // decrypted packets for the TUN device
  };
  // Each direction's batches: the I/O task takes free ones, fills them and
  // hands large ones to the workers; whoever finishes one gives it to
  // `order`, which sends them in the order they were read and frees them.
  template <typename Batch>
  struct Pipeline {
    Chan<Batch*> work{kPipelineDepth};
    Chan<Batch*> free_list{kPipelineDepth};
    InOrder<Batch, kPipelineDepth> order;
  };
  using TxPipeline = Pipeline<TxBatch>;
  using RxPipeline = Pipeline<RxBatch>;

  void RoutineReadFromTun();
  static int EncryptWorkers();
  // Seals the batch and sends it (and any batch after it) in its turn.
  void EncryptAndSend(TxBatch& b, TxPipeline& pipe);
  void PrepareBatch(TxBatch& b);
  void RoutineReceive(const ReceiveFunc& receive);
  // Opens the batch's transport messages and writes them (and any batch
  // after them) to the TUN device in their turn.
  void DecryptAndWrite(RxBatch& b, RxPipeline& pipe);
  // Sends one handshake or cookie message, copied behind the bind's headroom.
  Error SendMessage(std::span<const uint8_t> msg, const Endpoint& ep);
  void JoinReceiveTasks() HV_REQUIRES(tasks_mu_);
  static int HandshakeWorkers();
  void RoutineHandshake();
  // The receive task's look at a handshake message of a known type and
  // length: the message copied for the queue, or nothing when the queue has
  // no room for it or its source is over its rate under load. A refused
  // message is neither copied nor checked.
  // `now` is the batch's time, asked for once.
  std::optional<HandshakeMessage> AdmitHandshakeMessage(const RecvPacket& p, bool under_load, Time now);
  void QueueHandshakeMessage(HandshakeMessage m);
  void CountQueueRefusal(HandshakeQueue::Push r, const EndpointPtr& from);
  // Whether msg is a response whose receiver index names an initiation of
  // ours still waiting: one index lookup, nothing decrypted.
  bool AnswersOwnInitiation(std::span<const uint8_t> msg) const;
  // Sends the cookie reply a message without mac2 asks for under load,
  // within the device's bound on them.
  void SendCookieReply(std::span<const uint8_t> msg, const Endpoint& to, Time now);
  void HandleHandshakeMessage(HandshakeMessage& m, bool under_load);
  void HandleCookieReply(const HandshakeMessage& m, Time now);
  void HandleInitiation(HandshakeMessage& m, Time now);
  void HandleResponse(HandshakeMessage& m);
  void HandleTransportBatch(std::span<RecvPacket> pkts, std::span<const size_t> idx,
                            std::vector<std::span<uint8_t>>& writes);

  std::shared_ptr<Peer> PeerForKeyOrLookup(const Key& k);
  std::shared_ptr<Peer> CreatePeerLocked(const Key& k, const Key& psk) HV_REQUIRES(mu_);
  void RemovePeerInternal(const std::shared_ptr<Peer>& p);
  StaticIdentity Identity() const;

  uint32_t RegisterIndex(IndexEntry e);
  void UpdateIndex(uint32_t index, IndexEntry e);
  void ReleaseIndex(uint32_t index);
  std::optional<IndexEntry> LookupIndex(uint32_t index) const;
  bool UnderLoad();
  void MarkUnderLoad(Time now);
  // At most once a second: has the bind filter initiations while the
  // admission limiter refuses a flood of them, data messages while a flood
  // of forged or replayed ones is refused, keeping the peers' own addresses,
  // and garbage while a flood of it comes; lifts each once its flood is over
  // (seen at the next batch received).
  void ReviewFloodFilter(Time now) HV_EXCLUDES(filter_mu_);
  // The addresses of the peers' endpoints.
  std::vector<netip::Addr> PeerAddresses() HV_EXCLUDES(mu_);
  // A receive task's part of a data flood the bind cannot filter: a data
  // message goes on to be opened when it comes from its session peer's
  // address, any other one in the flood filter's sample, so that a roaming
  // peer still gets through (and moves) while the rest of a flood costs
  // neither an open nor a hand-off to a worker. Decided once for a run of
  // messages with one receiver index and source.
  struct DataSift {
    bool known = false;  // reset for each batch, as peers move
    uint32_t receiver_index = 0;
    const Endpoint* from = nullptr;
    bool own = false;
    uint32_t draws = 0;
    bool Passes(Device& d, const RecvPacket& p);
  };
  size_t StagedLimit() const;

  const std::shared_ptr<Tun> tun_;
  const std::shared_ptr<Bind> bind_;
  const DeviceLogger logger_;
  const DeviceOptions opts_;
  std::shared_ptr<qvtime::Clock> clock_;
  DeviceCounters own_counters_;
  DeviceCounters* counters_;
  AllowedIPs allowed_ips_;
  CookieChecker cookie_checker_;
  RateLimiter rate_limiter_;
  RateLimiter admission_limiter_{1 << 16, kAdmitPerSecond, kAdmitBurst};
  Mutex cookie_reply_mu_;
  TokenBucket cookie_replies_ HV_GUARDED_BY(cookie_reply_mu_){kSecond / kCookieRepliesPerSecond, kCookieReplyBurst};
  int mtu_ = 1420;

  mutable Mutex mu_;
  StaticIdentity identity_ HV_GUARDED_BY(mu_);
  std::unordered_map<Key, std::shared_ptr<Peer>, KeyHash> peers_ HV_GUARDED_BY(mu_);
  PeerLookupFunc peer_lookup_ HV_GUARDED_BY(mu_);
  PeerByPacketFunc peer_by_packet_ HV_GUARDED_BY(mu_);
  SessionStateFunc session_state_fn_ HV_GUARDED_BY(mu_);
  PriorityMessageFunc priority_fn_ HV_GUARDED_BY(mu_);
  bool closed_flag_ HV_GUARDED_BY(mu_) = false;
  bool up_flag_ HV_GUARDED_BY(mu_) = false;

  mutable RWMutex index_mu_;
  std::unordered_map<uint32_t, IndexEntry> index_ HV_GUARDED_BY(index_mu_);

  std::atomic<uint16_t> listen_port_{0};
  std::atomic<bool> up_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> force_under_load_{false};
  std::atomic<int64_t> inflight_{0};
  Mutex load_mu_;
  Time under_load_until_ HV_GUARDED_BY(load_mu_);
  // One kind of message the bind may filter: a counter of those refused
  // at the last review and whether the bind filters them.
  struct FloodWatch {
    uint32_t sample = kFloodFilterSample;  // the filter's, for this kind
    int64_t last = 0;
    bool filtered = false;
    // Whether `count` (the counter now) shows a flood since the last review.
    // The filtered kind reaches the counter one in the sample.
    bool Flooding(int64_t count) {
      const int64_t seen = (count - std::exchange(last, count)) * (filtered ? sample : 1);
      return seen >= kFloodRefusalsPerSecond;
    }
  };
  Mutex filter_mu_;
  Time filter_review_at_ HV_GUARDED_BY(filter_mu_);
  FloodWatch initiation_flood_ HV_GUARDED_BY(filter_mu_);  // the admission limiter's refusals
  // transport_rx_rejected and transport_rx_dropped_replay
  FloodWatch data_flood_ HV_GUARDED_BY(filter_mu_){.sample = kForgedDataSample};
  FloodWatch garbage_flood_ HV_GUARDED_BY(filter_mu_){.sample = kGarbageSample};  // rx_garbage
  // A data flood the bind cannot filter: the receive tasks sample data
  // messages from unknown sources themselves (DataSift).
  std::atomic<bool> sift_data_{false};

  Mutex reject_log_mu_;
  TokenBucket reject_log_ HV_GUARDED_BY(reject_log_mu_){kSecond / 10, 10};

  HandshakeQueue handshake_queue_;
  DoneChan closed_{0};
  Mutex tasks_mu_;
  Task tun_task_ HV_GUARDED_BY(tasks_mu_);
  std::vector<Task> receive_tasks_ HV_GUARDED_BY(tasks_mu_);
  std::vector<Task> handshake_tasks_;
};

}  // namespace halvern::wireguard
