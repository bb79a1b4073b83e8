// File: devnet/control/server.h
//
// The coordination server of the local mesh: the server's answers to what
// nodes ask over the Noise channel (registration, the map long poll,
// set-dns, device attributes), the key answer, interactive logins, and the
// admin calls. The network side (HTTP/1.1 listeners, the upgrade) is in
// service.h; state lives in a `Store`.
//
// Polls and the fan-out read an in-memory view of the store (nodes, users,
// the compiled policy), loaded on first use and kept current
// by the server's own writes; a write made to the store behind the
// server's back after that is not seen.
//
// Long polls: each streaming map request leaves its response writer in the
// fan-out table and returns; no task waits for it. A change of any node
// sends every other poll a delta (patches, or full records with
// DeltaStyle::kFull). Keep-alives come from one timer wheel: each poll has a
// slot and gets one every `keepalive`, the slots' turns spread over that
// period. A poll whose writer refuses a message (its queue is full, its
// stream is gone) is ended and leaves the table.
//
// Fan-out: the polls that get the same message (same view of the change)
// share one encoding; its framed bytes are built once and handed to each.
// The writes are split between writer tasks, one per core, the caller
// taking a share; a broadcast returns once every write is queued.
//
// Locks: `fan_mu_` (the table, read-mostly), then a poll's `mu`. The store
// is never written, and no message encoded, under either.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "corvcfg/map.h"
#include "corvcfg/register.h"
#include "devnet/control/policy.h"
#include "devnet/control/public_api.h"
#include "devnet/control/script.h"
#include "devnet/control/store.h"
#include "net/http2serve/server.h"
#include "net/netio/conn.h"
#include "qvtime/clock.h"
#include "runtime/callback_pool.h"
#include "types/key/machine.h"
#include "types/logger/logger.h"

namespace halvern::devcontrol {

enum class DeltaStyle { kPatch, kFull };

class QKAServer;

// The bodies of /machine/register and /machine/map as the handlers read
// them: JSON of the request with a node key and a Hostinfo (when sent) of at
// most kMaxHostinfoBytes as JSON; a map request lists at most kMaxEndpoints
// endpoints, and endpoint types (when sent) match them.
inline constexpr size_t kMaxEndpoints = 256;
inline constexpr size_t kMaxHostinfoBytes = 32 << 10;
Result<corvcfg::RegisterRequest> ParseRegisterBody(std::string_view body);
Result<corvcfg::MapRequest> ParseMapBody(std::string_view body);

// Where a long poll's messages go. The framed bytes are shared by every
// poll that gets the same message, so a sink must not change them.
class MapSink {
 public:
  virtual ~MapSink() = default;
  // Queues one framed message; an error ends the poll.
  virtual Error Write(const std::shared_ptr<const std::string>& framed) = 0;
  virtual void End() = 0;
};

struct ServerOptions {
  // Base of the login URLs handed to nodes ("http://host:port").
  std::string public_url;
  Duration keepalive = 60 * kSecond;
  // How long a registration following up a login URL waits for approval.
  Duration followup_wait = 60 * kSecond;
  // Interactive registrations are approved at once for this login name.
  std::string auto_approve_user;
  // Nodes registered without a preauthorised key wait for the admin.
  bool require_machine_auth = false;
  // An ephemeral node offline this long is removed; 0: never.
  Duration ephemeral_timeout{};
  DeltaStyle delta_style = DeltaStyle::kPatch;
  // Patches and removals within this of the last one sent merge into one
  // message (the latest state of each node) sent when it ends; the first
  // after a quiet period goes out at once. 0: each goes out at once.
  Duration batch = 50 * kMillisecond;
  std::string dns_suffix = "devnet.corvnet.invalid";
  std::optional<corvcfg::ZUZUMap> zuzu_map;
  // None: Policy::AllowAll().
  std::shared_ptr<const Policy> policy;
  // Send the early payload after the upgrade.
  bool early_payload = true;
  // Key lifetime of a registration that asks for none.
  Duration key_lifetime = 180 * 24 * kHour;
  // Queued bytes a long poll may hold before it is ended.
  size_t stream_queue_bytes = 4 << 20;
  // A connection that sends nothing for this long is closed: HTTP/1.1
  // between requests and while one comes in, the Noise channel before its
  // first HTTP/2 SETTINGS and while no request is open on it.
  Duration idle_timeout = 60 * kSecond;
  // A node's Hostinfo changes reach its peers at most once in this; one
  // made sooner goes out, with any that follow, when it ends.
  Duration hostinfo_interval = 2 * kSecond;
  // Rules that make the server misbehave on purpose; none: a fresh, empty
  // one.
  std::shared_ptr<Script> script;
  // Where TXT records from set-dns are forwarded; empty: kept only.
  std::function<Error(const std::string& name, const std::string& value)> txt_sink;
  // None: the system clock.
  std::shared_ptr<qvtime::Clock> clock;
  logger::Logf logf;
};

// A node as the admin sees it.
struct NodeSummary {
  NodeRecord record;
  bool online = false;
};

class Server {
 public:
  // `store` must outlive the server. Fails when the store cannot give the
  // server keys.
  static Result<std::unique_ptr<Server>> New(Store& store, ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  key::MachinePublic NoiseKey() const { return keys_.Noise.Public(); }
  key::MachinePublic LegacyKey() const { return keys_.Legacy.Public(); }
  const key::MachinePrivate& NoisePrivate() const { return keys_.Noise; }
  Store& store() { return store_; }
  Script& script() { return *script_; }
  PublicAPI& public_api() { return public_api_; }
  Time Now() const { return clock_->Now(); }
  Duration IdleTimeout() const { return opts_.idle_timeout; }

  // The body of GET /key?v=<version>: JSON with both keys; a version below
  // the Noise protocol's gets the bare hex legacy key.
  std::string KeyAnswer(int version) const;

  // Serves HTTP/2 on an upgraded Noise connection whose client proved
  // `peer`, until the connection ends. Sends the early payload first.
  // `early_payload` false: none, whatever the options say.
  void ServeNoise(std::shared_ptr<netio::Conn> conn, const key::MachinePublic& peer, bool early_payload = true)
      HV_EXCLUDES(mu_);

  // The page of GET /login/<token> (form), and its POST (approve as the
  // login name `user`). Status and body.
  std::pair<int, std::string> LoginPage(const std::string& token);
  std::pair<int, std::string> ApproveLoginToken(const std::string& token, const std::string& user);

  // Replaces the policy; every long poll gets a full map under it.
  void SetPolicy(std::shared_ptr<const Policy> p) HV_EXCLUDES(policy_mu_, fan_mu_);

  // ---- admin calls ----
  Result<NewAuthKey> CreateAuthKey(const std::string& user, AuthKeyOptions opts);
  Error ApproveLogin(int64_t login_id, const std::string& user);
  Error AuthorizeMachine(corvcfg::NodeID id);
  Error ExpireNodeKey(corvcfg::NodeID id);
  Error SetTags(corvcfg::NodeID id, std::vector<std::string> tags);
  Error SetAttributes(corvcfg::NodeID id, corvcfg::NodeCapMap attrs);
  Error DeleteNode(corvcfg::NodeID id);
  // Sends `msg` as is to every long poll of the node.
  Error PushMapResponse(corvcfg::NodeID id, const corvcfg::MapResponse& msg) HV_EXCLUDES(fan_mu_);
  // A control-to-node round trip: sends the node a c2n ping carrying
  // `http_request` (one HTTP/1.1 request) and waits up to `timeout` for the
  // node to post its recorded HTTP response back over Noise; that response.
  Result<std::string> C2N(corvcfg::NodeID id, const std::string& http_request, Duration timeout)
      HV_EXCLUDES(mu_, fan_mu_);
  Result<std::vector<NodeSummary>> Nodes() HV_EXCLUDES(fan_mu_);
  // Long polls open now.
  size_t PollCount() HV_EXCLUDES(fan_mu_);

  // Opens a long poll of registered node `id` that writes to `sink` (an
  // in-process receiver): its full map, then what a streaming map request
  // would get.
  Error AttachPoll(corvcfg::NodeID id, std::shared_ptr<MapSink> sink) HV_EXCLUDES(fan_mu_);
  // Messages encoded (JSON, compressed, framed) since the server started.
  uint64_t MessagesEncoded() const { return encoded_.load(std::memory_order_relaxed); }
  // Peer records encoded as JSON for full maps; a record is encoded again
  // only when what it shows changed.
  uint64_t PeerRecordsEncoded() const { return peers_encoded_.load(std::memory_order_relaxed); }

  // Policy compilations since the server started: one per change of the
  // policy or of what it reads of the nodes.
  uint64_t PolicyCompilations() const { return compiled_.load(std::memory_order_relaxed); }

  // ---- network lock (qka_routes.cc) ----
  // Turns the lock on from a signed genesis and stores each node's
  // signature (by node ID; the genesis' keys must accept each); every poll
  // hears of it.
  Error EnableQKA(const std::vector<uint8_t>& genesis, const std::map<corvcfg::NodeID, std::vector<uint8_t>>& sigs)
      HV_EXCLUDES(fan_mu_);
  // The lock's head as base32 text; an error while it is off.
  Result<std::string> QKAHead();
  // Stores a node-key signature the lock accepts, as "/machine/qka/sign"
  // does.
  Error SubmitQKASignature(const std::vector<uint8_t>& sig) HV_EXCLUDES(fan_mu_);

  // Ends every long poll and every Noise connection.
  void Close() HV_EXCLUDES(mu_, fan_mu_);

  // The device web client's identity check (webclient.cc): the page of a
  // check, and its completion by the owner of the checked node (a login
  // name) or, with an empty user, by the admin.
  std::pair<int, std::string> WebClientCheckPage(const std::string& id) HV_EXCLUDES(webcheck_mu_);
  std::pair<int, std::string> CompleteWebClientCheck(const std::string& id, const std::string& user)
      HV_EXCLUDES(webcheck_mu_);

  // The framing of one map stream message: 4-byte little-endian length and
  // one zstd frame of the JSON.
  static std::string FrameMessage(std::string_view json);

 private:
  struct Poll;
  struct Followup;
  struct PendingC2N {
    key::MachinePublic machine;  // the only machine that may answer
    std::optional<std::string> answer;
  };
  struct ConnInfo {
    key::MachinePublic peer;
    std::shared_ptr<netio::Conn> conn;
  };

  Server(Store& store, ServerOptions opts, ServerKeys keys);

  void HandleNoise(const ConnInfo& conn, http2serve::Request req, std::shared_ptr<http2serve::ResponseWriter> w);
  void HandleWebClient(const key::MachinePublic& peer, const Context& ctx, const std::string& path,
                       std::shared_ptr<http2serve::ResponseWriter> w) HV_EXCLUDES(webcheck_mu_);
  // A wait for a check parks its response writer here and returns; the
  // completion, the end of the request or Close answers it.
  struct WebClientWait {
    std::shared_ptr<http2serve::ResponseWriter> w;
    // Held so that the request's end reaches the wait's callback.
    Context ctx;
  };
  struct WebClientCheck {
    corvcfg::NodeID src;
    corvcfg::NodeID dst;
    bool complete = false;
    std::vector<std::shared_ptr<WebClientWait>> waits;
  };
  // Takes wait out of check id's waits; false when it is no longer there
  // (answered already).
  bool UnparkWebClientWaitLocked(const std::string& id, const std::shared_ptr<WebClientWait>& wait)
      HV_REQUIRES(webcheck_mu_);
  // Answers every parked wait: the server is closing.
  void CloseWebClientWaits() HV_EXCLUDES(webcheck_mu_);
  Mutex webcheck_mu_;
  bool webcheck_closed_ HV_GUARDED_BY(webcheck_mu_) = false;
  std::map<std::string, WebClientCheck> webchecks_ HV_GUARDED_BY(webcheck_mu_);
  // `fields`: JSON merged into the answer (a script's), or empty.
  void HandleRegister(const key::MachinePublic& peer, const std::string& body,
                      std::shared_ptr<http2serve::ResponseWriter> w, const std::string& fields = "");
  void HandleMap(const key::MachinePublic& peer, const Context& ctx, const std::string& body,
                 std::shared_ptr<http2serve::ResponseWriter> w, const std::string& fields = "");
  void HandleSetDNS(const key::MachinePublic& peer, const std::string& body,
                    std::shared_ptr<http2serve::ResponseWriter> w);
  void HandleSetDeviceAttr(const key::MachinePublic& peer, const std::string& body,
                           std::shared_ptr<http2serve::ResponseWriter> w);
  void HandleQKA(const key::MachinePublic& peer, const std::string& path, const std::string& body,
                 std::shared_ptr<http2serve::ResponseWriter> w) HV_EXCLUDES(fan_mu_);
  QKAServer& qka();
  Error QKACheckRegistration(const key::NodePublic& node_key, const std::vector<uint8_t>& sig);
  std::optional<corvcfg::QKAInfo> QKAInfoForMap();
  // Every poll gets the lock's new state.
  void QKAChanged() HV_EXCLUDES(fan_mu_);

  // The answer to an accepted registration of node n.
  Result<corvcfg::RegisterResponse> Accepted(const NodeRecord& n);
  // The node of `peer` holding `node_key`: 401 when no node has the key,
  // 403 when another machine's node has it.
  Result<NodeRecord> BoundNode(const key::MachinePublic& peer, const key::NodePublic& node_key, int* status);
  void AnswerFollowups(const key::NodePublic& node_key) HV_EXCLUDES(mu_);

  // Map building, from the in-memory view of the store: nodes, users and
  // the policy's outcome. A published view never changes; a
  // write publishes a new one that shares what it left alone.
  struct PolicyView {
    uint64_t generation = 0;  // the compilation that made it
    std::map<int64_t, NodePolicy> by_node;
    // Nodes whose packet filters are equal share a key.
    std::map<int64_t, std::string> filter_group;
  };
  struct Snapshot {
    // Ordered by ID.
    std::vector<std::shared_ptr<const NodeRecord>> nodes;
    std::shared_ptr<const std::map<int64_t, UserRecord>> users;
    // Null until compiled for these nodes.
    std::shared_ptr<const PolicyView> policy;

    const NodeRecord* Find(corvcfg::NodeID id) const;
    const NodePolicy* PolicyOf(corvcfg::NodeID id) const;
  };
  // The view, its policy possibly not compiled; loaded from the store on
  // first use.
  Result<std::shared_ptr<const Snapshot>> View() HV_EXCLUDES(write_mu_, view_mu_);
  // The view with its policy compiled.
  Result<std::shared_ptr<const Snapshot>> TakeSnapshot() HV_EXCLUDES(write_mu_, view_mu_, compile_mu_);
  // Publishes `edit` of the view; nothing when no view is loaded yet (its
  // load will read the store).
  void EditViewLocked(const std::function<void(Snapshot&)>& edit) HV_REQUIRES(write_mu_) HV_EXCLUDES(view_mu_);
  void PutNodeLocked(const NodeRecord& n) HV_REQUIRES(write_mu_) HV_EXCLUDES(view_mu_);
  // Node writes, one at a time: to the store, then the same change to the
  // view's record (the store's record when the view has none).
  Result<NodeRecord> WriteRegistration(const NodeRegistration& reg, Time now) HV_EXCLUDES(write_mu_);
  Result<NodeRecord> WriteNode(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change)
      HV_EXCLUDES(write_mu_);
  Error WriteDeletion(corvcfg::NodeID id) HV_EXCLUDES(write_mu_);
  // A change published ahead of its store write, so that peers hear of it
  // without waiting for the store: the view's record with `change` made;
  // ErrNotFound when the view has no such node. StoreNodeChange then writes
  // it; when that fails the view takes the store's record again.
  Result<NodeRecord> PublishNodeChange(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change)
      HV_EXCLUDES(write_mu_);
  Error StoreNodeChange(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change) HV_EXCLUDES(write_mu_);
  corvcfg::Node NodeFor(const NodeRecord& n, const Snapshot& s) HV_EXCLUDES(fan_mu_);
  corvcfg::MapResponse FullMap(const NodeRecord& self, const Snapshot& s) HV_EXCLUDES(fan_mu_);
  // FullMap's JSON, the peers' records copied from their cached JSON.
  std::string FullMapJSON(const NodeRecord& self, const Snapshot& s) HV_EXCLUDES(fan_mu_, frag_mu_);
  // The fields of a full map that follow the peers; `user_ids`: the users
  // of self and its peers.
  void FillMapTail(corvcfg::MapResponse& r, const NodeRecord& self, const Snapshot& s,
                   const std::set<int64_t>& user_ids);
  // NodeFor(n, s) as JSON, from the cache while its inputs are unchanged.
  std::shared_ptr<const std::string> PeerJSON(const std::shared_ptr<const NodeRecord>& n, const Snapshot& s)
      HV_EXCLUDES(fan_mu_, frag_mu_);
  bool Visible(const NodeRecord& n, Time now) const;
  corvcfg::DNSConfig DNSConfigFor(const NodeRecord& self) const;
  // The domain of the node's certificate: its host name under the suffix.
  std::string CertDomain(const NodeRecord& n) const;
  // What peers hear of n as a patch.
  corvcfg::PeerChange PatchFor(const NodeRecord& n) HV_EXCLUDES(fan_mu_);

  // What a node's map request said of it changed: a Hostinfo change goes
  // to its peers as its full record, paced by PaceHostinfo; the rest as a
  // patch.
  void SelfReported(corvcfg::NodeID id, bool hostinfo_changed, bool other_changed)
      HV_EXCLUDES(pace_mu_, fan_mu_);
  // True when a Hostinfo change of the node may go out now; otherwise one
  // is held, and FlushHostinfo sends the node's record when its interval
  // ends.
  bool PaceHostinfo(corvcfg::NodeID id) HV_EXCLUDES(pace_mu_);
  void FlushHostinfo(corvcfg::NodeID id) HV_EXCLUDES(pace_mu_, fan_mu_);
  // A node changed (or went): sends every poll its delta; the node's own
  // polls get its record unless it told us the change itself.
  void NodeChanged(corvcfg::NodeID id, bool full_record, bool tell_self = true) HV_EXCLUDES(fan_mu_);
  void NodeRemoved(corvcfg::NodeID id) HV_EXCLUDES(fan_mu_);
  // True when the change is held for the batch of changes that goes out
  // when the batch window ends; false: send it now.
  bool Coalesce(corvcfg::NodeID id, bool removed, bool tell_self) HV_EXCLUDES(batch_mu_);
  void FlushBatch() HV_EXCLUDES(batch_mu_, fan_mu_);
  // Sends each poll that `group` names a group the message `make` builds
  // for that group; make runs and its message is encoded once per group,
  // for the group's first poll. nullopt: the poll gets nothing.
  void Broadcast(const std::function<std::optional<std::string>(const Poll&)>& group,
                 const std::function<corvcfg::MapResponse(const Poll&)>& make) HV_EXCLUDES(fan_mu_);
  // The same over `polls` only.
  void BroadcastTo(std::vector<std::shared_ptr<Poll>> polls,
                   const std::function<std::optional<std::string>(const Poll&)>& group,
                   const std::function<corvcfg::MapResponse(const Poll&)>& make) HV_EXCLUDES(fan_mu_);
  // The same, make giving the framed bytes.
  void BroadcastFramedTo(std::vector<std::shared_ptr<Poll>> polls,
                         const std::function<std::optional<std::string>(const Poll&)>& group,
                         const std::function<std::shared_ptr<const std::string>(const Poll&)>& make)
      HV_EXCLUDES(fan_mu_);
  // Writes polls[i] the bytes *framed[i] (none when null), split between
  // the writer tasks; the polls whose write failed, now marked ended.
  std::vector<std::shared_ptr<Poll>> Deliver(const std::vector<std::shared_ptr<Poll>>& polls,
                                             const std::vector<const std::shared_ptr<const std::string>*>& framed);
  // The message's JSON, compressed and framed; null when it cannot be
  // encoded.
  std::shared_ptr<const std::string> Encode(const corvcfg::MapResponse& msg);
  std::shared_ptr<const std::string> EncodeJSON(std::string_view json);
  // Starts poll p of node `self`: joins the table, sends the response
  // header on `w` (when there is one) and the full map with `fields` merged
  // in. False when it could not.
  bool StartPoll(const std::shared_ptr<Poll>& p, const NodeRecord& self, const std::string& fields,
                 http2serve::ResponseWriter* w) HV_EXCLUDES(fan_mu_);
  // Writes one message; false when the poll is over.
  bool Send(Poll& p, const corvcfg::MapResponse& msg);
  void EndPoll(const std::shared_ptr<Poll>& p) HV_EXCLUDES(fan_mu_);
  // Takes p out of its keep-alive slot.
  void UnslotLocked(const std::shared_ptr<Poll>& p) HV_REQUIRES(fan_mu_);
  void KeepAliveTick() HV_EXCLUDES(fan_mu_);
  void ReapEphemeral();
  // Tells every poll of the keys that expired with time since the last check.
  void ExpiryTick();
  bool IsOnline(corvcfg::NodeID id) HV_EXCLUDES(fan_mu_);

  Store& store_;
  const ServerOptions opts_;
  const ServerKeys keys_;
  const std::shared_ptr<qvtime::Clock> clock_;
  const logger::Logf logf_;
  const std::shared_ptr<Script> script_;
  PublicAPI public_api_;

  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  uint64_t next_conn_ HV_GUARDED_BY(mu_) = 0;
  std::map<std::string, ConnInfo> conns_ HV_GUARDED_BY(mu_);
  // Registrations waiting for a login's approval, by node key.
  std::multimap<key::NodePublic, std::shared_ptr<Followup>> followups_ HV_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<PendingC2N>> c2n_ HV_GUARDED_BY(mu_);
  CondVar c2n_cv_;
  // Requests a script keeps open without an answer, until Close.
  std::vector<std::shared_ptr<http2serve::ResponseWriter>> silent_ HV_GUARDED_BY(mu_);

  Mutex policy_mu_;
  std::shared_ptr<const Policy> policy_ HV_GUARDED_BY(policy_mu_);

  // Locks: write_mu_, then compile_mu_, then view_mu_.
  Mutex write_mu_;
  bool view_loaded_ HV_GUARDED_BY(write_mu_) = false;
  Mutex compile_mu_;  // one policy compilation at a time
  Mutex view_mu_;
  std::shared_ptr<const Snapshot> view_ HV_GUARDED_BY(view_mu_);

  std::atomic<uint64_t> encoded_{0};
  std::atomic<uint64_t> peers_encoded_{0};
  std::atomic<uint64_t> compiled_{0};

  // A peer record's JSON and what it was made from.
  struct PeerFragment {
    std::shared_ptr<const NodeRecord> rec;
    uint64_t policy_generation = 0;  // 0: none
    bool online = false;
    bool expired = false;
    std::optional<NodePolicy> policy;
    std::shared_ptr<const std::string> json;
  };
  Mutex frag_mu_;
  std::map<int64_t, PeerFragment> fragments_ HV_GUARDED_BY(frag_mu_);

  struct HeldChange {
    bool removed = false;
    bool tell_self = false;
  };
  struct HostinfoPace {
    Time last_sent;
    bool held = false;
    std::shared_ptr<qvtime::TimerController> timer;
  };
  Mutex pace_mu_;
  // By node ID: the nodes whose Hostinfo changed.
  std::map<int64_t, HostinfoPace> hostinfo_pace_ HV_GUARDED_BY(pace_mu_);

  Mutex batch_mu_;
  // By node ID; empty when no batch is open.
  std::map<int64_t, HeldChange> batch_ HV_GUARDED_BY(batch_mu_);
  // When the last patch or removal went out.
  Time last_delta_ HV_GUARDED_BY(batch_mu_);
  bool batch_closed_ HV_GUARDED_BY(batch_mu_) = false;
  std::shared_ptr<qvtime::TimerController> batch_timer_ HV_GUARDED_BY(batch_mu_);

  RWMutex fan_mu_;
  std::multimap<int64_t, std::shared_ptr<Poll>> polls_ HV_GUARDED_BY(fan_mu_);
  // The keep-alive wheel: each tick serves the next slot, so a poll hears
  // from it once a turn of `wheel_.size()` ticks (`keepalive`).
  std::vector<std::vector<std::shared_ptr<Poll>>> wheel_ HV_GUARDED_BY(fan_mu_);
  size_t wheel_next_ HV_GUARDED_BY(fan_mu_) = 0;  // the slot the next tick serves
  const Duration wheel_tick_;
  std::shared_ptr<qvtime::TimerController> keepalive_timer_;
  std::shared_ptr<qvtime::TimerController> reap_timer_;
  std::shared_ptr<qvtime::TimerController> expiry_timer_;
  Time expiry_checked_;  // only the expiry timer's callback uses it

  // Timer and context callbacks pass a gate that outlives the server: one
  // that fires while it closes finds the gate shut and touches nothing of
  // it. Close shuts the gate and waits for those already inside.
  struct CallbackGate {
    Mutex mu;
    bool closed HV_GUARDED_BY(mu) = false;
    int running HV_GUARDED_BY(mu) = 0;
    CondVar cv;
  };
  // fn, run only while the gate is open.
  std::function<void()> Guarded(std::function<void()> fn) const;
  const std::shared_ptr<CallbackGate> gate_ = std::make_shared<CallbackGate>();

  std::once_flag qka_once_;
  std::shared_ptr<QKAServer> qka_;

  // The writer tasks besides the broadcasting one.
  const size_t writers_;
  CallbackPool writer_pool_;

  // Last: destroyed first, its destructor waits for the handlers, which use
  // everything above.
  http2serve::Server h2_;
};

}  // namespace halvern::devcontrol
