/*
 * Seals, sends, opens and dispatches disco messages for Conn, and keeps the counters and probe
 * sizes that go with them. Outgoing messages pass through SendDiscoMessage, which picks keys under
 * mu_, releases it, seals the packet and hands it to SendDiscoAddr for a relay or UDP socket.
 * Incoming ones enter at HandleDiscoMessage, are vetted, decrypted and parsed under mu_, then go
 * to the handler for their type. Only a ping yields a reply, returned as a PongToSend and sent
 * once mu_ is free. Methods ending in Locked rely on the caller holding mu_; work that must not
 * send under it goes through QueueDisco.
 */
#include "wgengine/magicsock/disco_exchange.h"

#include <errno.h>

#include <thread>
#include <variant>

#include "net/netio/fd.h"
#include "wgengine/magicsock/client_metrics.h"
#include "wgengine/magicsock/knobs.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

// A zero key stands for a destination node that could not be told apart, as when several nodes
// share one disco key, so logs show a question mark for it.
std::string ShortOrUnknown(const key::NodePublic& k) { return k.IsZero() ? "?" : k.ShortString(); }

// A padded ping the kernel refused as larger than the path: expected while
// probing the path MTU.
bool QuietPMTUDFailure(const disco::Message& m, const Error& err) {
  auto* ping = std::get_if<disco::Ping>(&m);
  auto* os = As<netio::OSError>(err);
  // Only a padded ping failing with EMSGSIZE counts as quiet; the same error on any other message
  // is still logged. Turning on the debug_pmtud knob makes these failures visible too.
  return ping && ping->Padding > 0 && os && os->errno_value() == EMSGSIZE && !Knobs().debug_pmtud();
}

// Indexes a table by the variant's active alternative, so each row must sit at the same position
// as its message type. The nullptr row holds the challenge's place and keeps the later rows
// aligned.
void CountSentType(DiscoMetrics& m, const disco::Message& msg) {
  const ClientMetrics& all = Client();
  // In the order of the message variant; challenges are never sent.
  const std::pair<Counter*, clientmetric::Metric*> counters[] = {
      {&m.sent_ping, all.disco_sent_ping},
      {&m.sent_pong, all.disco_sent_pong},
      {&m.sent_callmemaybe, all.disco_sent_callmemaybe},
      {&m.sent_bind, all.disco_sent_bind_udp_relay_endpoint},
      {nullptr, nullptr},
      {&m.sent_bind_answer, all.disco_sent_bind_udp_relay_endpoint_answer},
      {&m.sent_callmemaybevia, all.disco_sent_callmemaybevia},
      {&m.sent_alloc_request, all.disco_sent_alloc_udp_relay_endpoint_request},
      {&m.sent_alloc_response, all.disco_sent_alloc_udp_relay_endpoint_response}};
  // Catches a message type added without a row, but only by count: two rows in the wrong order
  // would still compile and credit the wrong counters.
  static_assert(std::variant_size_v<disco::Message> == std::size(counters));
  if (auto [mine, process] = counters[msg.index()]; mine) Bump(*mine, process);
}

}  // namespace

// Six bytes are enough to match a ping with its pong in the logs. The result holds raw bytes, not
// text, so callers print it with %x.
std::string TxPrefix(const disco::TxID& tx) { return std::string(tx.begin(), tx.begin() + 6); }

std::string DiscoPathString(const EpAddr& a) {
  std::string s = a.String();
  static constexpr std::string_view kZuzuPrefix = "127.3.3.40:";
  if (s.rfind(kZuzuPrefix, 0) == 0) s = "zuzu-" + s.substr(kZuzuPrefix.size());
  return s;
}

// Hands out a shared pointer to a const pair, so a reader keeps a matching private key, public key
// and short name even if Set swaps the pair right after.
std::shared_ptr<const DiscoKeyPair> DiscoAtomic::Load() const {
  MutexLock l(mu_);
  return pair_;
}

// The new pair is filled in completely before the lock is taken. Readers therefore see either the
// old pair or the new one, and the key derivation does not hold them up.
void DiscoAtomic::Set(const key::DiscoPrivate& k) {
  auto p = std::make_shared<DiscoKeyPair>();
  p->priv = k;
  p->pub = k.Public();
  p->short_ = p->pub.ShortString();
  MutexLock l(mu_);
  pair_ = std::move(p);
}

std::string PurposeString(DiscoPingPurpose p) {
  switch (p) {
    case DiscoPingPurpose::kDiscovery:
      return "Discovery";
    case DiscoPingPurpose::kHeartbeat:
      return "Heartbeat";
    case DiscoPingPurpose::kCLI:
      return "CLI";
    case DiscoPingPurpose::kHeartbeatForUDPLifetime:
      return "HeartbeatForUDPLifetime";
  }
  // Reached only for a value outside the named purposes, which C++ allows an enum to hold; the
  // number is printed so that the log stays useful.
  return Sprintf("discoPingPurpose(%d)", int(p));
}

namespace {
// Sizes are whole IP packets, headers included. The position of an entry matters as well as its
// value: MTUIndex returns it, and DiscoMetrics uses it to pick the per-size counter.
constexpr uint32_t kWireMTUsToProbe[] = {1280, 1360, 1400, 1500, 8000, 9000};
// The packet length assumed for a ping sent without a size, see PingSizeToPktLen.
constexpr uint32_t kSafeWireMTU = 1360;

// Only exact sizes match: 1400 gives 2, while 1401 gives -1, which callers must check before using
// the result as an index.
int MTUIndex(uint32_t pkt_len) {
  for (size_t i = 0; i < std::size(kWireMTUsToProbe); i++) {
    if (kWireMTUsToProbe[i] == pkt_len) return int(i);
  }
  return -1;
}
}  // namespace

std::span<const uint32_t> WireMTUsToProbe() { return kWireMTUsToProbe; }

// Turns each wire MTU into the ping size that fills it, by taking off the IP and UDP headers: 1280
// becomes 1252 over IPv4 (20 + 8) and 1232 over IPv6 (40 + 8). Both lists are built once, on first
// use, and live for the whole process, so the returned reference stays valid.
const std::vector<int>& MTUProbePingSizes(bool v6) {
  static const auto sizes = [](int overhead) {
    std::vector<int> out;
    // The comparison comes before the subtraction so that an MTU smaller than the headers gives 0
    // rather than a negative size.
    for (uint32_t mtu : kWireMTUsToProbe) out.push_back(mtu < uint32_t(overhead) ? 0 : int(mtu) - overhead);
    return out;
  };
  static const std::vector<int> v4 = sizes(20 + 8), v6s = sizes(40 + 8);
  return v6 ? v6s : v4;
}

// The inverse of MTUProbePingSizes for plain paths: 1252 to an IPv4 address gives 1252 + 20 + 8 =
// 1280. A path with a VNI carries a Geneve header too, so the same ping there counts as 1288. Size
// 0 means no size was asked for and gives kSafeWireMTU.
uint32_t PingSizeToPktLen(int size, const EpAddr& to) {
  if (size == 0) return kSafeWireMTU;
  uint32_t n = uint32_t(size) + (to.ap.addr().Is4() ? 20 : 40) + 8;
  if (to.vni.IsSet()) n += 8;
  return n;
}

void PopulateCLIPingResponse(ipnstate::PingResult& res, Duration latency, const EpAddr& path) {
  res.LatencySeconds = std::chrono::duration<double>(latency).count();
  if (IsZuzuPath(path.ap)) {
    // Region codes come with the relay map; the ID is the path's port.
    res.ZUZURegionID = corvcfg::ZUZURegionID(path.ap.port());
    return;
  }
  (path.vni.IsSet() ? res.PeerRelay : res.Endpoint) = path.String();
}

// Pairs each exported name with a pointer into this object, so the list must not outlive it. The
// values are not copied: a reader loads the counters afterwards and sees their current state.
std::vector<std::pair<std::string, const Counter*>> DiscoMetrics::Named() const {
  std::vector<std::pair<std::string, const Counter*>> out = {
      {"magicsock_disco_send_zuzu", &send_zuzu},
      {"magicsock_disco_send_udp", &send_udp},
      {"magicsock_disco_sent_zuzu", &sent_zuzu},
      {"magicsock_disco_sent_udp", &sent_udp},
      {"magicsock_disco_sent_ping", &sent_ping},
      {"magicsock_disco_sent_pong", &sent_pong},
      {"magicsock_disco_sent_callmemaybe", &sent_callmemaybe},
      {"magicsock_disco_sent_callmemaybevia", &sent_callmemaybevia},
      {"magicsock_disco_sent_bind_udp_relay_endpoint", &sent_bind},
      {"magicsock_disco_sent_bind_udp_relay_endpoint_answer", &sent_bind_answer},
      {"magicsock_disco_sent_alloc_udp_relay_endpoint_request", &sent_alloc_request},
      {"magicsock_disco_sent_alloc_udp_relay_endpoint_response", &sent_alloc_response},
      {"magicsock_disco_sent_peer_mtu_probes", &sent_peer_mtu_probes},
      {"magicsock_disco_sent_peer_mtu_probe_bytes", &sent_peer_mtu_probe_bytes},
      {"magicsock_disco_recv_bad_peer", &recv_bad_peer},
      {"magicsock_disco_recv_bad_key", &recv_bad_key},
      {"magicsock_disco_recv_bad_parse", &recv_bad_parse},
      {"magicsock_disco_recv_zuzu", &recv_zuzu},
      {"magicsock_disco_recv_udp", &recv_udp},
      {"magicsock_disco_recv_ping", &recv_ping},
      {"magicsock_disco_recv_pong", &recv_pong},
      {"magicsock_disco_recv_callmemaybe", &recv_callmemaybe},
      {"magicsock_disco_recv_callmemaybevia", &recv_callmemaybevia},
      {"magicsock_disco_recv_callmemaybe_bad_node", &recv_callmemaybe_bad_node},
      {"magicsock_disco_recv_callmemaybevia_bad_node", &recv_callmemaybevia_bad_node},
      {"magicsock_disco_recv_callmemaybe_bad_disco", &recv_callmemaybe_bad_disco},
      {"magicsock_disco_recv_callmemaybevia_bad_disco", &recv_callmemaybevia_bad_disco},
      {"magicsock_disco_recv_bind_udp_relay_endpoint_challenge", &recv_bind_challenge},
      {"magicsock_disco_recv_alloc_udp_relay_endpoint_request", &recv_alloc_request},
      {"magicsock_disco_recv_alloc_udp_relay_endpoint_response", &recv_alloc_response},
      {"magicsock_disco_recv_alloc_udp_relay_endpoint_request_bad_disco", &recv_alloc_request_bad_disco},
      {"magicsock_disco_recv_alloc_udp_relay_endpoint_response_bad_disco", &recv_alloc_response_bad_disco},
      {"magicsock_cached_peer_contact_zuzu", &cached_peer_contact_zuzu},
      {"magicsock_cached_peer_contact_direct", &cached_peer_contact_direct},
      {"magicsock_max_peer_mtu_probed", &max_peer_mtu_probed},
  };
  // One name per probed MTU, such as one ending in _1280 for index 0. The counter array must have
  // a slot for each entry of kWireMTUsToProbe, in the same order.
  for (size_t i = 0; i < std::size(kWireMTUsToProbe); i++) {
    out.emplace_back(Sprintf("magicsock_recv_disco_peer_mtu_probes_by_mtu_%d", kWireMTUsToProbe[i]),
                     &recv_mtu_probes_by_mtu[i]);
  }
  return out;
}

// Records a pong for a probe of pkt_len bytes. A length outside the probe table gets no per-size
// count but can still raise the maximum.
void DiscoMetrics::CountMTUProbePong(uint32_t pkt_len) {
  if (int i = MTUIndex(pkt_len); i >= 0) recv_mtu_probes_by_mtu[i]++;
  int64_t cur = max_peer_mtu_probed.load();
  // A failed exchange reloads cur, so the loop ends either when this length is stored or when
  // another thread has stored one at least as large. The maximum cannot go down.
  while (int64_t(pkt_len) > cur && !max_peer_mtu_probed.compare_exchange_weak(cur, pkt_len)) {
  }
  // The gauge is process-wide: the largest any socket confirmed.
  clientmetric::Metric* all = Client().max_peer_mtu_probed;
  if (int64_t(pkt_len) > all->Value()) all->Set(pkt_len);
}

// Keeps the socket's own counter and the process-wide metric in step; counting through here is
// what stops the two from drifting apart. The process pointer must not be null.
void Bump(Counter& mine, clientmetric::Metric* process, int64_t n) {
  mine += n;
  process->Add(n);
}

// ---- Conn: keys and records ----

mono::Time Conn::MonoNow() const {
  // A test's clock drives trust and time-outs alike.
  if (opts_.Clock) return mono::Time(clock_->Now().UnixNano());
  return mono::Time::Now();
}

// The node key has a mutex of its own, so neither this nor NodeKeyForDisco touches mu_.
void Conn::SetNodeKeyForDisco(const key::NodePublic& k) {
  MutexLock l(node_key_mu_);
  node_key_ = k;
}

key::NodePublic Conn::NodeKeyForDisco() const {
  MutexLock l(node_key_mu_);
  return node_key_;
}

bool Conn::KnownPeerDiscoKeyLocked(const key::DiscoPublic& k) const { return peer_map_.KnownPeerDiscoKey(k); }

std::vector<std::shared_ptr<Endpoint>> Conn::EndpointsWithDiscoKeyLocked(const key::DiscoPublic& k) const {
  return peer_map_.EndpointsWithDiscoKey(k);
}

// Finds or creates the record for a peer's disco key. The shared key is computed once, on
// creation, and reused for every later packet. It depends on our private key at that moment, so a
// record must not be paired with a different key pair. Callers check KnownPeerDiscoKeyLocked
// first; otherwise any sender could add entries to the map.
std::shared_ptr<DiscoInfo> Conn::DiscoInfoForKnownPeerLocked(const key::DiscoPublic& k) {
  auto& di = disco_info_[k];
  if (!di) {
    di = std::make_shared<DiscoInfo>();
    di->disco_key = k;
    di->disco_short = k.ShortString();
    di->shared_key = disco_atomic_.Load()->priv.Shared(k);
  }
  return di;
}

// Hands fn to the sender queue without waiting. False means that fn will not run, because the Conn
// is going away or the queue refused it; callers that need a retry must act on that themselves.
bool Conn::QueueDisco(std::string_view what, std::function<void(const std::shared_ptr<Conn>&)> fn) {
  std::weak_ptr<Conn> weak = weak_from_this();
  if (weak.expired()) return false;
  if (disco_sender_.TryEnqueue([weak, fn = std::move(fn)] {
        // The queued task holds only a weak reference, so waiting work does not keep the Conn
        // alive. If it is gone by then, the task does nothing.
        if (auto c = weak.lock()) fn(c);
      })) {
    return true;
  }
  if (closing_.load()) return false;
  const int64_t now = clock_->Now().UnixNano();
  int64_t last = last_disco_drop_log_ns_.load();
  // Of several threads dropping messages at once, only the one whose exchange succeeds logs, so
  // there is one line per interval. The total in that line covers the drops that were not logged.
  if (now - last >= kDiscoDropLogInterval.count() && last_disco_drop_log_ns_.compare_exchange_strong(last, now)) {
    logf_("magicsock: disco: send queue full; dropped %s (%d dropped so far)", what, disco_sender_.Dropped());
  }
  return false;
}

// ---- sending ----

std::pair<bool, Error> Conn::SendDiscoMessage(const EpAddr& dst, const key::NodePublic& dst_key,
                                              const key::DiscoPublic& dst_disco, const disco::Message& m,
                                              int log_level) {
  // Sends one message and returns whether it was sent, with the error if not. It takes mu_ itself,
  // so it must be called without it.
  const bool relay = IsZuzuPath(dst.ap);
  if (std::holds_alternative<disco::Pong>(m) && !relay && dst.ap.addr().Is4()) {
    // The debugging delay blocks the calling thread, so it comes before mu_ is taken. It applies
    // only to pongs going directly to an IPv4 address.
    if (Duration d = Knobs().pong_ipv4_delay(); d > Duration(0)) std::this_thread::sleep_for(d);
  }
  const bool handshake =
      std::holds_alternative<disco::BindUDPRelayEndpoint>(m) || std::holds_alternative<disco::BindUDPRelayEndpointAnswer>(m);
  std::shared_ptr<const DiscoInfo> di;
  std::shared_ptr<const DiscoKeyPair> self;
  {
    // The lock covers only the closed check and the choice of keys. Sealing and the socket write
    // happen after it is released, so a slow send does not hold up other users of mu_. The shared
    // pointers keep both records alive meanwhile.
    MutexLock l(mu_);
    if (closed_) return {false, Error::New("Conn closed")};
    // Relay servers' records belong to the peer relay manager.
    if (handshake) {
      di = relay_manager_->DiscoInfoFor(dst_disco);
      if (!di) return {false, Error::New("unknown relay server")};
    } else {
      if (!KnownPeerDiscoKeyLocked(dst_disco)) return {false, Error::New("unknown peer")};
      di = DiscoInfoForKnownPeerLocked(dst_disco);
    }
    // Read with di: a rotation replaces both at once.
    self = disco_atomic_.Load();
  }
  std::vector<uint8_t> pkt;
  pkt.reserve(512);
  // On a peer relay path the Geneve header goes in front, outside the sealed part, as the relay
  // needs the VNI but cannot open the message. The control bit is set only for handshake messages,
  // which are meant for the relay itself.
  if (dst.vni.IsSet()) {
    packet::GeneveHeader h;
    h.Protocol = packet::GeneveProtocolDisco;
    h.VNI = dst.vni;
    h.Control = handshake;
    pkt.resize(packet::kGeneveFixedHeaderLength);
    if (Error err = h.Encode(pkt)) return {false, err};
  }
  std::vector<uint8_t> sealed = disco::SealPacket(self->pub, di->shared_key, disco::Marshal(m));
  pkt.insert(pkt.end(), sealed.begin(), sealed.end());
  if (relay) {
    // The send counters count attempts and the sent counters further down count successes, so the
    // difference between them is the number of failed sends.
    Bump(disco_metrics_.send_zuzu, Client().disco_send_zuzu);
  } else {
    Bump(disco_metrics_.send_udp, Client().disco_send_udp);
  }
  Error err = SendDiscoAddr(dst, dst_key, pkt);
  if (!err) {
    if (log_level == kDiscoLogAlways || (log_level == kDiscoLogVerbose && Knobs().debug_disco())) {
      logf_("[v1] magicsock: disco: %v->%v (%v, %v) sent %v len %v\n", self->short_, di->disco_short,
            ShortOrUnknown(dst_key), DiscoPathString(dst), disco::MessageSummary(m), pkt.size());
    }
    if (relay) {
      Bump(disco_metrics_.sent_zuzu, Client().disco_sent_zuzu);
    } else {
      Bump(disco_metrics_.sent_udp, Client().disco_sent_udp);
    }
    CountSentType(disco_metrics_, m);
    return {true, Error()};
  }
  // With the network down every send fails, so logging each one would only add noise. The error is
  // returned to the caller either way.
  if (network_up_.load() && !QuietPMTUDFailure(m, err)) {
    logf_("magicsock: disco: failed to send %v to %v %s: %v", disco::MessageSummary(m), dst.String(),
          dst_key.ShortString(), err);
  }
  return {false, err};
}

Error Conn::SendDiscoAddr(const EpAddr& dst, const key::NodePublic& dst_key, std::span<const uint8_t> pkt) {
  if (IsZuzuPath(dst.ap)) {
    Result<bool> queued = SendToRelay(dst.ap.port(), dst_key, pkt, true);
    if (!queued.ok()) return queued.error();
    return *queued ? Error() : Errorf("magicsock: no relay connection to region %d", dst.ap.port());
  }
  HV_RETURN_IF_ERROR(RefuseUDPOnlyTCP443());
  if (!network_up_.load()) return Error::New("magicsock: network down");
  RebindingUDPConn& pc = dst.ap.addr().Is4() ? pconn4_ : pconn6_;
  Error err = pc.WriteTo(pkt, dst.ap);
  // A write error may mean that the socket itself has gone bad, so the error is offered for a
  // rebind. The message is not retried here.
  if (err) MaybeRebindOnError(err);
  return err;
}

// ---- receiving ----

void Conn::HandleDiscoMessage(std::span<const uint8_t> msg, const EpAddr& src, bool relay_handshake,
                              const key::NodePublic& relay_node_key, std::string_view via) {
  std::optional<PongToSend> pong;
  {
    MutexLock l(mu_);
    pong = HandleDiscoMessageLocked(msg, src, relay_handshake, relay_node_key, via);
  }
  // On the receiving task: a pong costs no task, and its send takes mu_.
  if (pong) SendDiscoMessage(pong->dst, pong->dst_key, pong->dst_disco, pong->pong, kDiscoLogVerbose);
}

// Vets a packet in order of cost: its shape, our own key, the sender, and only then decryption and
// parsing. Each failure drops the packet. The return value is set only for a ping that deserves an
// answer.
std::optional<Conn::PongToSend> Conn::HandleDiscoMessageLocked(std::span<const uint8_t> msg, const EpAddr& src,
                                                               bool relay_handshake,
                                                               const key::NodePublic& relay_node_key,
                                                               std::string_view via) {
  if (closed_ || !disco::LooksLikeDiscoWrapper(msg)) return std::nullopt;
  const key::DiscoPublic sender = disco::Source(msg);
  if (Knobs().debug_disco()) {
    logf_("magicsock: disco: got disco-looking frame from %v via %s len %v", sender.ShortString(), via, msg.size());
  }
  if (!have_private_key_.load()) return std::nullopt;
  // Handshake frames are judged only against servers the relay manager is in a handshake with, and
  // return here in every case, so they cannot reach the peer handlers below.
  if (relay_handshake) {
    if (std::shared_ptr<const DiscoInfo> rdi = relay_manager_->DiscoInfoFor(sender)) {
      HandleRelayHandshakeMessageLocked(msg, src, *rdi);
      return std::nullopt;
    }
    if (Knobs().debug_disco()) {
      logf_("magicsock: disco: ignoring disco-looking relay handshake frame, no active handshakes with key %v over %v",
            sender.ShortString(), src.String());
    }
    return std::nullopt;
  }
  // Unknown senders are turned away before any decryption and get no record.
  if (!KnownPeerDiscoKeyLocked(sender)) {
    Bump(disco_metrics_.recv_bad_peer, Client().disco_recv_bad_peer);
    if (Knobs().debug_disco()) logf_("magicsock: disco: ignoring disco-looking frame, don't know of key %v", sender.ShortString());
    return std::nullopt;
  }
  std::shared_ptr<DiscoInfo> di = DiscoInfoForKnownPeerLocked(sender);
  const bool via_zuzu = IsZuzuPath(src.ap);
  if (auto ep = via_zuzu ? nullptr : peer_map_.EndpointForEpAddr(src)) ep->NoteRecvUDP(MonoNow());
  // Opening fails when the packet was altered or was sealed for another key, for example one we
  // have since replaced. Nothing from the message body is used before this succeeds.
  std::optional<std::vector<uint8_t>> plain = disco::OpenPacket(di->shared_key, msg);
  if (!plain) {
    if (Knobs().debug_disco()) logf_("magicsock: disco: failed to open naclbox from %v (wrong rcpt?) via %s", sender, via);
    Bump(disco_metrics_.recv_bad_key, Client().disco_recv_bad_key);
    return std::nullopt;
  }
  // The capture hook gets the decrypted message, before parsing, so a message that fails to parse
  // still shows up in a capture.
  if (auto hook = capture_hook_.Load()) hook(254, WallNow(), disco::ToPCAPFrame(src.ap, relay_node_key, *plain), {});
  Result<disco::Message> parsed = disco::Parse(*plain);
  if (!parsed.ok()) {
    Bump(disco_metrics_.recv_bad_parse, Client().disco_recv_bad_parse);
    return std::nullopt;
  }
  if (Knobs().debug_disco()) logf_("magicsock: disco: disco.Parse = %s", disco::MessageSummary(*parsed));
  if (via_zuzu) {
    Bump(disco_metrics_.recv_zuzu, Client().disco_recv_zuzu);
  } else {
    Bump(disco_metrics_.recv_udp, Client().disco_recv_udp);
  }

  if (auto* ping = std::get_if<disco::Ping>(&*parsed)) {
    Bump(disco_metrics_.recv_ping, Client().disco_recv_ping);
    return HandlePingLocked(*ping, src, *di, relay_node_key);
  } else if (auto* pong = std::get_if<disco::Pong>(&*parsed)) {
    Bump(disco_metrics_.recv_pong, Client().disco_recv_pong);
    // A pong no endpoint claims may answer a peer relay handshake's ping.
    bool claimed = false;
    // Several peers can share one disco key, so each is asked whether the pong matches a ping it
    // sent. The first to claim it ends the search, and if it learned the address, later packets
    // from src map to that peer's node key.
    for (const auto& ep : EndpointsWithDiscoKeyLocked(sender)) {
      bool learned = false;
      if (!ep->HandlePongConnLocked(*pong, *di, src, initialized_at_, &learned)) continue;
      if (learned) peer_map_.SetNodeKeyForEpAddr(src, ep->public_key());
      claimed = true;
      break;
    }
    if (!claimed && src.vni.IsSet()) relay_manager_->HandleRxDiscoMsg(*pong, key::NodePublic(), sender, src);
  } else if (std::holds_alternative<disco::CallMeMaybe>(*parsed) ||
             std::holds_alternative<disco::CallMeMaybeVia>(*parsed)) {
    HandleCallMeMaybeLocked(*parsed, *di, src, relay_node_key);
  } else if (std::holds_alternative<disco::AllocateUDPRelayEndpointRequest>(*parsed) ||
             std::holds_alternative<disco::AllocateUDPRelayEndpointResponse>(*parsed)) {
    const bool req = std::holds_alternative<disco::AllocateUDPRelayEndpointRequest>(*parsed);
    if (req) {
      Bump(disco_metrics_.recv_alloc_request, Client().disco_recv_alloc_udp_relay_endpoint_request);
    } else {
      Bump(disco_metrics_.recv_alloc_response, Client().disco_recv_alloc_udp_relay_endpoint_response);
    }
    if (!via_zuzu) {
      logf_("[unexpected] %s packets should only come via ZUZU",
            req ? "AllocateUDPRelayEndpointRequest" : "AllocateUDPRelayEndpointResponse");
    }
    // Allocation messages that arrive by another path are counted and logged above but not acted
    // on.
    if (via_zuzu) HandleAllocMessageLocked(*parsed, *di, src, relay_node_key);
  }
  return std::nullopt;
}

std::optional<Conn::PongToSend> Conn::HandlePingLocked(const disco::Ping& m, const EpAddr& src, DiscoInfo& di,
                                                       const key::NodePublic& relay_node_key) {
  const Time now = WallNow();
  // Must be worked out before the two fields are overwritten below. It only quiets the log line
  // for regular pings from the same address; those pings are still answered.
  const bool likely_heartbeat = src == di.last_ping_from && now.Sub(di.last_ping_time) < kHeartbeatPingWindow;
  di.last_ping_from = src;
  di.last_ping_time = now;
  const bool via_zuzu = IsZuzuPath(src.ap);
  // A ping with a VNI belongs to a peer relay path, so the relay manager deals with it and no pong
  // is returned from here. Arriving over a relay region makes no sense for one, so it is logged
  // and dropped.
  if (src.vni.IsSet()) {
    if (via_zuzu) {
      logf_("[unexpected] got Geneve-encapsulated disco ping from %v/%v over ZUZU", src.String(),
            relay_node_key.ShortString());
    }
    if (!via_zuzu) relay_manager_->HandleRxDiscoMsg(m, key::NodePublic(), di.disco_key, src);
    return std::nullopt;
  }
  if (Knobs().never_direct_udp() && !via_zuzu) return std::nullopt;
  if (!via_zuzu) {
    key::NodePublic nk = UnambiguousNodeKeyOfPingLocked(m, di.disco_key, relay_node_key);
    if (!nk.IsZero()) peer_map_.SetNodeKeyForEpAddr(src, nk);
  }
  int num_nodes = 0;
  key::NodePublic dst_key = relay_node_key;
  // A relay names the sending node, so there is one candidate or none. A direct ping carries only
  // a disco key, which may fit several nodes: they are counted, and the first supplies the
  // destination key. With two or more, the key is cleared, since picking one would be a guess.
  if (via_zuzu) {
    if (!relay_node_key.IsZero() && peer_map_.EndpointForNodeKey(relay_node_key)) num_nodes = 1;
  } else {
    for (const auto& ep : EndpointsWithDiscoKeyLocked(di.disco_key)) {
      if (ep->AddCandidateEndpoint(src.ap, m.TxID)) return std::nullopt;  // a repeat: answered already
      if (++num_nodes == 1 && dst_key.IsZero()) dst_key = ep->public_key();
    }
    if (num_nodes > 1) dst_key = key::NodePublic();
  }
  if (num_nodes == 0) {
    logf_("[unexpected] got disco ping from %v/%v for node not in peers", src.String(), relay_node_key.ShortString());
    return std::nullopt;
  }
  if (!likely_heartbeat || Knobs().debug_disco()) {
    logf_("[v1] magicsock: disco: %v<-%v (%v, %v)  got ping tx=%x padding=%v", disco_atomic_.Load()->short_,
          di.disco_short, num_nodes > 1 ? std::string("[one-of-multi]") : dst_key.ShortString(), src.String(),
          TxPrefix(m.TxID), m.Padding);
  }
  // The pong carries src.ap, the address the ping came from as seen here, which is how the other
  // side learns its own outside address.
  return PongToSend{src, dst_key, di.disco_key, disco::Pong{m.TxID, src.ap}};
}

// Tries the node key given by the relay, then the one claimed in the ping, and accepts either only
// if that peer's disco state agrees with dk. Failing both, a sole peer with this disco key is the
// answer. Two or more give a zero key, and the caller then leaves the address unmapped.
key::NodePublic Conn::UnambiguousNodeKeyOfPingLocked(const disco::Ping& m, const key::DiscoPublic& dk,
                                                     const key::NodePublic& relay_node_key) const {
  for (const key::NodePublic* nk : {&relay_node_key, &m.NodeKey}) {
    if (nk->IsZero()) continue;
    auto ep = peer_map_.EndpointForNodeKey(*nk);
    bool switched = false;
    if (ep && ep->disco().CheckAndUpdate(dk, &switched).second) return *nk;
  }
  auto eps = EndpointsWithDiscoKeyLocked(dk);
  if (eps.size() == 1) return eps[0]->public_key();
  return key::NodePublic();
}

namespace {

// The first kMaxCallMeMaybeEndpoints of v; how many were cut is returned.
template <typename T>
size_t CapCallMeMaybeList(std::vector<T>& v) {
  if (v.size() <= kMaxCallMeMaybeEndpoints) return 0;
  const size_t cut = v.size() - kMaxCallMeMaybeEndpoints;
  v.resize(kMaxCallMeMaybeEndpoints);
  return cut;
}

}  // namespace

// Each disco key has its own limiter, made on first use, so one busy peer does not use up
// another's allowance. The log flag belongs to the whole Conn: exchange makes only the first
// refusal print, whichever peer caused it.
bool Conn::AllowCallMeMaybeLocked(DiscoInfo& di, const char* name) {
  if (!di.call_me_maybe_limit) {
    di.call_me_maybe_limit = std::make_unique<rate::Limiter>(kCallMeMaybePerSecond, kCallMeMaybeBurst, clock_);
  }
  if (di.call_me_maybe_limit->Allow()) return true;
  if (!logged_call_me_maybe_limit_.exchange(true)) {
    logf_("magicsock: disco: ignoring %s from %v; more than %v a second (logged once)", name, di.disco_short,
          kCallMeMaybePerSecond);
  }
  return false;
}

void Conn::HandleCallMeMaybeLocked(const disco::Message& m, DiscoInfo& di, const EpAddr& src,
                                   const key::NodePublic& relay_node_key) {
  const bool via = std::holds_alternative<disco::CallMeMaybeVia>(m);
  const char* name = via ? "CallMeMaybeVia" : "CallMeMaybe";
  if (via) {
    Bump(disco_metrics_.recv_callmemaybevia, Client().disco_recv_callmemaybevia);
  } else {
    Bump(disco_metrics_.recv_callmemaybe, Client().disco_recv_callmemaybe);
  }
  // The relay vouches for the sender's node key, and the checks below depend on it. Without a
  // relay path or that key, the message is dropped.
  if (!IsZuzuPath(src.ap) || relay_node_key.IsZero()) {
    logf_("[unexpected] %s packets should only come via ZUZU", name);
    return;
  }
  std::shared_ptr<Endpoint> ep = peer_map_.EndpointForNodeKey(relay_node_key);
  if (!ep) {
    if (via) {
      Bump(disco_metrics_.recv_callmemaybevia_bad_node, Client().disco_recv_callmemaybevia_bad_node);
    } else {
      Bump(disco_metrics_.recv_callmemaybe_bad_node, Client().disco_recv_callmemaybe_bad_node);
    }
    logf_("magicsock: disco: ignoring %s from %v; %v is unknown", name, di.disco_short, relay_node_key.ShortString());
    return;
  }
  if (via && !ep->relay_capable()) {
    logf_("magicsock: disco: ignoring %s from %v; %v is not known to be relay capable", name, di.disco_short,
          relay_node_key.ShortString());
    return;
  }
  bool switched = false;
  auto [d, ok] = ep->disco().CheckAndUpdate(di.disco_key, &switched);
  if (!d) return;
  if (!ok) {
    Bump(disco_metrics_.recv_callmemaybe_bad_disco, Client().disco_recv_callmemaybe_bad_disco);
    logf_("[unexpected] %s from peer via ZUZU whose netmap discokey != disco source", name);
    return;
  }
  // Placed after the identity checks, so messages refused above do not use up the peer's
  // allowance.
  if (!AllowCallMeMaybeLocked(di, name)) return;
  const bool cached = UsingCachedNetmap();
  if (cached) Bump(disco_metrics_.cached_peer_contact_zuzu, Client().cached_peer_contact_zuzu);
  if (!ep->BestAddr().addr.IsValid()) {
    logf_("magicsock: new contact: peer=%s usec=%d cached=%v via=zuzu", relay_node_key.ShortString(),
          mono::Time::Now().Sub(initialized_at_).count() / 1000, cached);
  }
  auto log_cut = [&](size_t cut) {
    if (cut > 0 && !logged_call_me_maybe_excess_.exchange(true)) {
      // Adding cut back to the limit gives the length the sender listed, since the list has
      // already been shortened by this point.
      logf_("magicsock: disco: %s from %v lists %d endpoints; ignoring all past the first %d (logged once)", name,
            ep->DiscoShort(), kMaxCallMeMaybeEndpoints + cut, kMaxCallMeMaybeEndpoints);
    }
  };
  if (const auto* via_msg = std::get_if<disco::CallMeMaybeVia>(&m)) {
    logf_("[v1] magicsock: disco: %v<-%v via %v (%v, %v)  got call-me-maybe-via, %d endpoints",
          disco_atomic_.Load()->short_, ep->DiscoShort(), via_msg->ServerDisco.ShortString(),
          ep->public_key().ShortString(), DiscoPathString(src), via_msg->AddrPorts.size());
    // The parsed message is const, so the list is shortened in a copy. The cap must come before
    // the hand-off, because each address listed can cause traffic.
    disco::CallMeMaybeVia cmmv = *via_msg;
    log_cut(CapCallMeMaybeList(cmmv.AddrPorts));
    relay_manager_->HandleCallMeMaybeVia({ep, ep->BestAddr(), ep->BestAddrTrusted(MonoNow())}, cmmv);
    return;
  }
  disco::CallMeMaybe cmm = std::get<disco::CallMeMaybe>(m);
  logf_("[v1] magicsock: disco: %v<-%v (%v, %v)  got call-me-maybe, %d endpoints", disco_atomic_.Load()->short_,
        ep->DiscoShort(), ep->public_key().ShortString(), DiscoPathString(src), cmm.MyNumber.size());
  log_cut(CapCallMeMaybeList(cmm.MyNumber));
  ep->HandleCallMeMaybe(cmm);  // its pings go to the sender
}

// ---- call-me-maybe, silent disco, user pings ----

void Conn::EnqueueCallMeMaybe(const netip::AddrPort& zuzu_addr, const std::shared_ptr<Endpoint>& ep) {
  MutexLock l(mu_);
  EnqueueCallMeMaybeLocked(zuzu_addr, ep);
}

// Tells a peer our addresses over the relay so that it can ping them. With recent endpoints the
// message is queued at once. With stale ones a callback is stored and a new STUN round is started,
// and the callback comes back through EnqueueCallMeMaybe.
void Conn::EnqueueCallMeMaybeLocked(const netip::AddrPort& zuzu_addr, const std::shared_ptr<Endpoint>& ep) {
  EndpointDiscoPtr d = ep->disco().Load();
  if (!d) return;
  if (!last_endpoints_time_.IsZero() && last_endpoints_time_.After(WallNow().Add(-kEndpointsFreshEnoughDuration))) {
    disco::CallMeMaybe cmm;
    // The addresses are copied now, under mu_, because the queued task runs later without the
    // lock, when last_endpoints_ may have changed.
    for (const corvcfg::Endpoint& e : last_endpoints_) cmm.MyNumber.push_back(e.Addr);
    const key::DiscoPublic dk = d->Key();
    const key::NodePublic nk = ep->public_key();
    const EpAddr to{zuzu_addr, {}};
    QueueDisco("call-me-maybe", [to, nk, dk, cmm, ep](const std::shared_ptr<Conn>& c) {
      const mono::Time attempt = c->MonoNow();
      // The attempt time is taken before the send, so the endpoint can tell which attempt failed
      // even if a newer one has started since.
      if (!c->SendDiscoMessage(to, nk, dk, cmm, kDiscoLogAlways).first) ep->NoteCallMeMaybeSendFailed(attempt);
    });
    if (Knobs().send_callme_unknown_peer()) {
      logf_("magicsock: sending CallMeMaybe to unknown peer per QV_DEBUG_SEND_CALLME_UNKNOWN_PEER");
      const key::NodePublic random = key::NewNode().Public();
      QueueDisco("call-me-maybe", [to, random, dk, cmm](const std::shared_ptr<Conn>& c) {
        c->SendDiscoMessage(to, random, dk, cmm, kDiscoLogAlways);
      });
    }
    return;
  }
  logf_("[v1] magicsock: want call-me-maybe but endpoints stale; restunning");
  std::weak_ptr<Conn> weak = weak_from_this();
  // Keyed by endpoint, so asking again before STUN finishes replaces the entry and leads to one
  // message, not two. Holding ep keeps the pointer used as key from being reused; holding the Conn
  // weakly avoids a cycle, as the Conn owns this map.
  on_endpoint_refreshed_[ep.get()] = [weak, zuzu_addr, ep] {
    auto c = weak.lock();
    if (!c) return;
    c->logf_("[v1] magicsock: STUN done; sending call-me-maybe to %v %v", ep->DiscoShort(),
             ep->public_key().ShortString());
    c->EnqueueCallMeMaybe(zuzu_addr, ep);
  };
  ReSTUNLocked("refresh-for-peering");
}

void Conn::SetSilentDisco(bool on) {
  // The exchange returns the previous setting, so a repeated call with the same value skips the
  // lock and the walk over all peers.
  if (silent_disco_on_.exchange(on) == on) return;
  MutexLock l(mu_);
  peer_map_.ForEachEndpoint([on](const std::shared_ptr<Endpoint>& ep) { ep->SetHeartbeatDisabled(on); });
}

// Looks the peer up under mu_, but runs cb or starts the ping after releasing it, so the callback
// may call back into the Conn. When there is no key or no such peer, cb runs at once, on this
// thread, with Err set.
void Conn::Ping(const key::NodePublic& peer, int size, std::function<void(const ipnstate::PingResult&)> cb) {
  ipnstate::PingResult res;
  std::shared_ptr<Endpoint> ep;
  {
    MutexLock l(mu_);
    if (!have_private_key_.load()) {
      res.Err = "local corvaned stopped";
    } else if ((ep = peer_map_.EndpointForNodeKey(peer))) {
      if (ep->node_addr().IsValid()) res.NodeIP = ep->node_addr().String();
      if (auto it = peers_by_id_.find(ep->node_id().value()); it != peers_by_id_.end()) {
        const std::string& name = it->second->Name;
        // Keeps the first label: alice.example.net. gives alice. Without a dot, find returns npos
        // and the whole name is kept. An empty name falls back to the host name.
        res.NodeName = name.substr(0, name.find('.'));
        if (res.NodeName.empty() && it->second->Hostinfo.Valid()) res.NodeName = it->second->Hostinfo->Hostname;
      }
    } else {
      res.Err = "unknown peer";
    }
  }
  if (!ep) {
    cb(res);
    return;
  }
  ep->DiscoPing(std::move(res), size, std::move(cb));
}

// Created on the first call, so a Conn that sends no such pings opens no raw listener. Its own
// mutex keeps two first callers from making two. The Conn keeps ownership, so the pointer must not
// be deleted or used after the Conn is gone.
ping::Pinger* Conn::GetPinger() {
  MutexLock l(pinger_mu_);
  if (!pinger_) {
    pinger_ = ping::Pinger::New(Background(), logf_,
                                ping::RawListener(netns::Listener(logf_, opts_.NetMon)));
  }
  return pinger_.get();
}

}  // namespace halvern::magicsock
