/*
 * Runs the UDP side of a WireGuard binding: it binds one socket per address family, sorts incoming
 * datagrams into STUN, disco and WireGuard packets, and keeps one endpoint per peer in step with
 * the network map. Conn::New starts the helpers and binds the sockets; the device then takes its
 * receive functions from ConnBind::Open and sends through ConnBind::Send. The receive functions
 * and the binding hold the Conn weakly and report ErrClosed once it is gone. The peer map is
 * guarded by mu_, while the receive loops read atomics and keep the last sender cached, so a run
 * of packets from one peer needs one map lookup.
 */
#include "wgengine/magicsock/magicsock.h"

#include <errno.h>

#include "control/controlknobs/adapters.h"
#include "net/netio/conn.h"
#include "net/netns/netns.h"
#include "platform/wireguard/messages.h"
#include "wgengine/magicsock/client_metrics.h"
#include "wgengine/magicsock/knobs.h"
#include "wgengine/magicsock/lazy_endpoint.h"
#include "wgengine/magicsock/user_metrics.h"

namespace halvern::magicsock {

// A missing NetMon or EventBus is returned as an error, a missing Logf ends the process. Whatever
// needs weak_from_this is started here and not in the constructor, where no shared_ptr owns the
// object yet. If binding fails, the half-built Conn is released and its destructor runs Close, so
// Close has to cope with members that were not set.
Result<std::shared_ptr<Conn>> Conn::New(Options opts) {
  if (!opts.NetMon) return Error::New("magicsock.Options.NetMon must be non-nil");
  if (!opts.EventBus) return Error::New("magicsock.Options.EventBus must be non-nil");
  if (!opts.Logf) {
    fprintf(stderr, "must provide magicsock.Options.logf\n");
    abort();
  }
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<Conn> c(new Conn(std::move(opts)));
  c->bind_ = std::make_shared<ConnBind>(c);
  c->event_client_ = c->opts_.EventBus->Client("magicsock.Conn");
  c->port_update_pub_ = eventbus::Publish<router::PortUpdate>(c->event_client_);
  c->home_changed_pub_ = eventbus::Publish<HomeZUZUChanged>(c->event_client_);
  // The handler holds the Conn weakly, so a subscription does not keep the socket alive.
  eventbus::SubscribeFunc<portmappertype::Mapping>(c->event_client_, [w = c->weak_from_this()](const auto&) {
    if (auto c = w.lock()) c->ReSTUN("portmap-changed");
  });
  c->StartPeerRelays();
  // Comes before the first bind, because BindSockets passes the bound port to port_mapper_ only
  // when it exists.
  c->StartPortMapper();
  if (Error err = c->RebindSockets(true)) return err;
  RegisterMetrics(*c->metrics_);
  c->metrics_registered_ = true;
  if (c->opts_.Metrics) {
    RegisterUserMetrics(*c->opts_.Metrics, c->metrics_);
    c->home_zuzu_gauge_ = NewHomeRegionGauge(*c->opts_.Metrics);
  }
  c->logf_("magicsock: disco key = %v", c->disco_atomic_.Load()->short_);
  return c;
}

// Needs relay_ctx_ and net_checker_ from the constructor. With the option set or no hook
// installed, port_mapper_ stays null, which BindSockets and Close test for.
void Conn::StartPortMapper() {
  const auto& make = portmappertype::HookNewPortMapper.GetOrNil();
  if (opts_.DisablePortMapper || !make) return;
  std::function<bool()> disable_upnp = controlknobs::DisableUPnPFunc(opts_.ControlKnobs);
  // Port mappings serve UDP only: none while the node may use TCP 443 only.
  std::weak_ptr<Conn> weak = weak_from_this();
  // Reads the flag at each call, so a later SetOnlyTCP443 takes effect without making a new
  // mapper. Once the Conn is gone the answer is false.
  auto only_tcp443 = [weak] {
    auto c = weak.lock();
    return c && c->only_tcp443_.load();
  };
  port_mapper_ = make(netmon::LinkChangeLogLimiter(relay_ctx_, logger::WithPrefix(logf_, "portmapper: "), opts_.NetMon),
                      opts_.EventBus, opts_.NetMon, std::move(disable_upnp), std::move(only_tcp443));
  if (net_checker_) net_checker_->PortMapper = port_mapper_;
}

// The error is made once, on first use, and never deleted, so the returned reference stays valid
// even while static objects are destroyed at exit.
const Error& ErrOnlyTCP443() {
  static const Error* e = new Error(Error::New("magicsock: UDP send refused: only TCP port 443 is allowed"));
  return *e;
}

// An empty Error means UDP may be sent, so callers can chain this check directly in front of a
// write.
Error Conn::RefuseUDPOnlyTCP443() const { return only_tcp443_.load() ? ErrOnlyTCP443() : Error(); }

// opts_ is declared before logf_ and clock_ and is therefore initialized first; both read from it,
// as the parameter has been moved from by then.
Conn::Conn(Options opts)
    : opts_(std::move(opts)),
      logf_(opts_.Logf),
      clock_(opts_.Clock ? opts_.Clock : std::make_shared<qvtime::StdClock>()) {
  port_.store(opts_.Port);
  disco_atomic_.Set(opts_.DiscoPrivateKey.IsZero() ? key::NewDisco() : opts_.DiscoPrivateKey);
  std::tie(relay_ctx_, cancel_relay_ctx_) = WithCancel(Background());
  addr_fam_sel_ = std::make_shared<ZuzuAddrFamSelector>(this);
  if (!opts_.NATProber) {
    net_checker_ = std::make_unique<netcheck::Client>();
    net_checker_->NetMon = opts_.NetMon;
    net_checker_->Logf = logger::WithPrefix(logf_, "netcheck: ");
    net_checker_->Clock = clock_;
    net_checker_->RelayRoots = opts_.ExtraRootCAs;
    // A plain this is enough: the checker belongs to this object alone, and no weak pointer can be
    // had during construction. WriteTo reports just an error, so success is given as the full
    // length.
    net_checker_->SendPacket = [this](std::span<const uint8_t> b, const netip::AddrPort& to) -> Result<size_t> {
      HV_RETURN_IF_ERROR(RefuseUDPOnlyTCP443());
      RebindingUDPConn& pc = to.addr().Is4() ? pconn4_ : pconn6_;
      HV_RETURN_IF_ERROR(pc.WriteTo(b, to));
      return b.size();
    };
  }
}

// Also covers an owner that called Close already: the second call stops at the closed_ test.
Conn::~Conn() { Close(); }

std::shared_ptr<wireguard::Bind> Conn::Bind() const { return bind_; }

// Works in stages and releases mu_ before it waits for anything, since the tasks it waits for may
// take mu_ themselves. A second call closes the bus client again and then returns at the closed_
// test, without waiting for a first call still in progress on another thread.
Error Conn::Close() {
  // Before taking mu_: no bus handler may be left waiting for it.
  if (event_client_) event_client_->Close();
  {
    MutexLock l(mu_);
    if (closed_) return Error();
    closed_ = true;
    // The copy of closed_ that the receive loops read without mu_. It is set before the sockets
    // close, so that the read errors this causes are not logged by WithHealthStats.
    closing_.store(true);
    peer_map_.ForEachEndpoint([](const std::shared_ptr<Endpoint>& ep) { ep->StopAndReset(); });
    CloseAllZuzuLocked("conn-close");
    StopPeriodicReSTUNTimerLocked();
    if (zuzu_cleanup_timer_) zuzu_cleanup_timer_->Stop();
  }
  if (port_mapper_) port_mapper_->Close();
  relay_manager_->Close();  // its sends take mu_
  // Relay readers, writers, connects and discovery runs all end with the
  // relay context; none outlives Close.
  cancel_relay_ctx_();
  WaitRelayTasks();
  // Wakes ConnBind::ReceiveRelay, which waits on this channel besides its own.
  donec_.Close();
  pconn6_.Close();
  pconn4_.Close();
  {
    MutexLock l(pinger_mu_);
    if (pinger_) pinger_->Close();
  }
  // With the sockets and the pinger closed, no disco job waits for long.
  disco_sender_.Close();
  // A socket that failed to bind registered nothing: the other sockets'
  // counters stay in the sums.
  if (metrics_registered_) DeregisterMetrics();
  return Error();
}

// UpdatePMTUD takes mu_, so callers must not hold it. ConnBind::Open holds its own mutex, which
// comes after mu_ in the lock order, and therefore calls BindSockets alone.
Error Conn::RebindSockets(bool keep) {
  HV_RETURN_IF_ERROR(BindSockets(keep));
  UpdatePMTUD();
  return Error();
}

// Only IPv4 is essential: an IPv6 failure is logged and passed over, an IPv4 failure is returned.
// IPv6 goes first, so it is already bound when IPv4 fails. The port mapper gets the IPv4 port.
Error Conn::BindSockets(bool keep) {
  if (Error err = BindSocket(pconn6_, "udp6", keep)) logf_("magicsock: Rebind ignoring IPv6 bind failure: %v", err);
  if (Error err = BindSocket(pconn4_, "udp4", keep)) return Errorf("magicsock: Rebind IPv4 failed: %w", err);
  if (port_mapper_) port_mapper_->SetLocalPort(LocalPort());
  return Error();
}

Error Conn::BindSocket(RebindingUDPConn& pc, std::string_view network, bool keep) {
  const bool debug = Knobs().debug_bind_socket();
  if (debug) logf_("magicsock: bindSocket: network=%q curPortFate=%v", network, keep ? 0 : 1);
  // Counts as success, so New and Rebind go on without real sockets. The health tracker and the
  // port publisher hear nothing in this case.
  if (Knobs().always_use_zuzu()) {
    logf_("disabled %v per QV_DEBUG_ALWAYS_USE_ZUZU", network);
    pc.BindPlaceholder();
    return Error();
  }
  RebindingUDPConn::BindOptions o;
  o.control = netns::BindingControl(logf_, opts_.NetMon);
  o.logf = logf_;
  // While path-MTU discovery is on every new socket needs do-not-fragment,
  // or large probes would pass fragmented.
  o.dont_fragment = peer_mtu_enabled_.load();
  o.listener = opts_.TestOnlyPacketListener;
  o.log_binds = debug;
  // pc.Port() is read before Bind replaces the socket, so the port in use until now can be a
  // candidate again.
  o.ports = CandidatePorts(uint16_t(port_.load()), pc.Port(), keep);
  if (debug) logf_("magicsock: bindSocket: candidate ports: %+v", o.ports);
  Error err = pc.Bind(o);
  // Runs on success too and then passes false, so a bind that works clears an earlier failure.
  if (network == "udp4" && opts_.HealthTracker) opts_.HealthTracker.SetUDP4Unbound(bool(err));
  if (!err && port_update_pub_->ShouldPublish()) port_update_pub_->Publish({pc.Port(), std::string(network)});
  return err;
}

// Order: fresh sockets, then the relay connections, then the endpoints, which look for paths again
// on the new sockets. A failed bind stops before the last two.
void Conn::Rebind() {
  Client().rebind_calls->Add(1);
  if (Error err = RebindSockets(true)) {
    logf_("%v", err);
    return;
  }
  // Relay connections left on another interface go.
  std::string def_if;
  std::vector<netip::Prefix> ips;
  if (netmon::StatePtr st = opts_.NetMon->InterfaceState()) {
    def_if = st->DefaultRouteInterface;
    if (auto it = st->InterfaceIPs.find(def_if); it != st->InterfaceIPs.end()) ips = it->second;
  }
  logf_("Rebind; defIf=%q, ips=%v", def_if, ips);
  // Without a known address on the default-route interface there is nothing to compare relay
  // connections with, so they are left alone.
  if (!ips.empty()) MaybeCloseZUZUsOnRebind(ips);
  ResetEndpointStates();
}

void Conn::ResetEndpointStates() {
  MutexLock l(mu_);
  peer_map_.ForEachEndpoint([](const std::shared_ptr<Endpoint>& ep) { ep->NoteConnectivityChange(); });
}

// Rebinds on the calling thread and takes mu_ on the way, so callers must not hold it. Errors
// without a rebind reason return before the throttle is asked and use up none of its allowance.
void Conn::MaybeRebindOnError(const Error& err) {
  std::string_view reason = RebindReason(err);
  if (reason.empty()) return;
  if (!err_rebind_.Allow(mono::Time::Now())) {
    logf_("magicsock: not performing %q rebind due to throttle", reason);
    return;
  }
  logf_("magicsock: performing rebind due to %q", reason);
  Rebind();
}

// A refusal under the TCP 443 limit takes the same branch as a failed write and so raises the
// error counter too. The batch is not sent again after a rebind; the caller gets the error.
Error Conn::SendUDPBatch(const EpAddr& to, std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  RebindingUDPConn& pc = to.ap.addr().Is4() ? pconn4_ : pconn6_;
  Error err = RefuseUDPOnlyTCP443();
  if (!err) err = pc.WriteWireGuardBatchTo(bufs, to, offset);
  if (err) {
    (to.vni.IsSet() ? Client().send_peer_relay_error : Client().send_udp_error)->Add(1);
    MaybeRebindOnError(err);
  }
  return err;
}

// The first offset bytes of each buffer are headroom and are left out, so each buffer must be at
// least that long. Two buffers of 116 and 216 bytes with offset 16 count as 2 packets and 300
// bytes.
void Conn::CountSent(const EpAddr& to, std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  int64_t bytes = 0;
  for (auto b : bufs) bytes += int64_t(b.size() - offset);
  bool v4 = to.ap.addr().Is4();
  bool relay = to.vni.IsSet();
  auto pick = [&](PathCounters& pc) -> Counter& {
    return relay ? (v4 ? pc.peer_relay_ipv4 : pc.peer_relay_ipv6) : (v4 ? pc.ipv4 : pc.ipv6);
  };
  pick(metrics_->outbound_packets) += int64_t(bufs.size());
  pick(metrics_->outbound_bytes) += bytes;
}

void Conn::CountConnection(const netip::Addr& peer, const netip::AddrPort& path, uint64_t packets, uint64_t bytes,
                           bool received) const {
  if (const netlogfunc::ConnectionCounter& count = conn_counter_.Load()) {
    count(ipproto::Proto(0), netip::AddrPort(peer, 0), path, packets, bytes, received);
  }
}

Error Conn::Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& ep, size_t offset) {
  const auto n = int64_t(bufs.size());
  Client().send_data->Add(n);
  Error err;
  if (!network_up_.load()) {
    Client().send_data_network_down->Add(n);
    err = Error::New("magicsock: network down");
  } else if (auto* de = dynamic_cast<const Endpoint*>(&ep)) {
    err = const_cast<Endpoint*>(de)->Send(bufs, offset);
  } else if (auto* lazy = dynamic_cast<const LazyEndpoint*>(&ep)) {
    // A lazy endpoint has no path choice of its own: the batch goes back to the address the
    // datagram came from, and is counted here.
    err = SendUDPBatch(lazy->src(), bufs, offset);
    if (!err) CountSent(lazy->src(), bufs, offset);
  }
  // One error counts the whole batch as dropped: a failed batch of 8 buffers adds 8.
  if (err) metrics_->outbound_packets_dropped_errors += n;
  return err;
}

// Finds endpoints but never makes them: the network map has to be applied before the device is
// given a peer, or its key is unknown here.
Result<wireguard::EndpointPtr> Conn::ParseEndpoint(std::string_view s) {
  auto k = key::ParseNodePublicUntyped(s);
  if (!k.ok()) return Errorf("magicsock: ParseEndpoint: parse failed on %q: %w", s, k.error());
  MutexLock l(mu_);
  if (closed_) return Error::New("Conn closed");
  if (auto ep = peer_map_.EndpointForNodeKey(*k)) return wireguard::EndpointPtr(ep);
  logf_("[unexpected] magicsock: ParseEndpoint: unknown node key=%s", k->ShortString());
  return Errorf("magicsock: ParseEndpoint: unknown peer %q", k->ShortString());
}

// The shared_ptr keeps the endpoint alive after mu_ is released, even if a new network map deletes
// it meanwhile.
std::shared_ptr<Endpoint> Conn::EndpointForNodeKey(const key::NodePublic& k) const {
  MutexLock l(mu_);
  return peer_map_.EndpointForNodeKey(k);
}

Result<std::vector<EndpointChange>> Conn::GetEndpointChanges(const key::NodePublic& k) const {
  std::shared_ptr<Endpoint> ep = EndpointForNodeKey(k);
  if (!ep) return Errorf("unknown peer");
  return ep->Changes();
}

void Conn::SetBestAddrForTesting(const key::NodePublic& k, const EpAddr& addr) {
  std::shared_ptr<Endpoint> ep = EndpointForNodeKey(k);
  if (!ep) return;
  ep->SetBestAddr(AddrQuality{addr, kMillisecond, 0}, MonoNow().Add(24 * kHour));
  MutexLock l(mu_);
  // Without this entry, packets arriving from addr would not be matched to the peer.
  peer_map_.SetNodeKeyForEpAddr(addr, k);
}

// Replaces the whole peer list: compare, upsert, forget relay state, swap the map, then delete
// endpoints left over. The comparison goes by node ID, so the same peers in another order count as
// unchanged.
void Conn::UpdateNodesLocked(std::span<const corvcfg::NodeView> peers) {
  Client().netmap_num_peers->Set(int64_t(peers.size()));
  bool same = peers.size() == peers_by_id_.size();
  for (size_t i = 0; same && i < peers.size(); i++) {
    auto it = peers_by_id_.find(peers[i]->ID.value());
    same = it != peers_by_id_.end() && it->second.Equal(peers[i]);
  }
  if (same) return;
  logf_("[v1] magicsock: got updated network map; %d peers", peers.size());
  std::map<corvcfg::NodeID::rep, corvcfg::NodeView> by_id;
  for (const corvcfg::NodeView& n : peers) {
    by_id[n->ID.value()] = n;
    UpsertPeerLocked(n, DebugRingBufferSize(int(peers.size()), Knobs().ring_buffer_max_bytes()));
  }
  // With a repeated ID the last entry stays in the map: IDs 1, 2, 2 are 3 peers but 2 unique IDs.
  if (by_id.size() < peers.size()) {
    logf_("[unexpected] magicsock.updateNodes: %d peers input but %d unique IDs", peers.size(), by_id.size());
  }
  for (const auto& [id, n] : peers_by_id_) {
    auto it = by_id.find(id);
    // Relay state is stored by node key, so a peer that keeps its ID but changes its key also
    // loses the state under the old one.
    if (it == by_id.end() || it->second->Key != n->Key) ForgetPeerRelayStateLocked(n->Key);
  }
  // Read before the move below overwrites the old map.
  const bool had_peers = !peers_by_id_.empty();
  peers_by_id_ = std::move(by_id);
  MaybeReSTUNForFirstPeersLocked(had_peers);
  // Whenever the map changed, not only when the counts differ: a peer
  // replaced by another must not stay reachable.
  std::set<key::NodePublic, NodeKeyLess> keep;
  for (const auto& [id, n] : peers_by_id_) keep.insert(n->Key);
  // Collected first and deleted afterwards, so the peer map does not change while it is being
  // walked.
  std::vector<std::shared_ptr<Endpoint>> gone;
  peer_map_.ForEachEndpoint([&](const std::shared_ptr<Endpoint>& ep) {
    if (!keep.count(ep->public_key())) gone.push_back(ep);
  });
  for (auto& ep : gone) peer_map_.DeleteEndpoint(ep);
}

// A peer has an endpoint only if it has a disco key or is WireGuard-only; one that loses both
// properties loses its endpoint. DevPanicf returns unless crashing on unexpected states is on,
// hence the return after each call.
void Conn::UpsertPeerLocked(const corvcfg::NodeView& n, int ring_cap) {
  if (n->ID.IsZero()) {
    DevPanicf("node with zero ID");
    return;
  }
  if (n->Key.IsZero()) {
    DevPanicf("node with zero key");
    return;
  }
  std::shared_ptr<Endpoint> ep = peer_map_.EndpointForNodeID(n->ID);
  // An endpoint stands for one node key. With a new key the old endpoint goes, its path state
  // included, and the peer is handled below as a new one.
  if (ep && ep->public_key() != n->Key) {
    peer_map_.DeleteEndpoint(ep);
    ep.reset();
  }
  const bool has_disco = !n->DiscoKey.IsZero();
  if (ep) {
    if (!has_disco && !n->IsWireGuardOnly) {
      peer_map_.DeleteEndpoint(ep);
      return;
    }
  } else {
    // Nothing was found by ID, yet the key has an endpoint. Adding another would give one key two
    // endpoints, so the peer is skipped.
    if (auto other = peer_map_.EndpointForNodeKey(n->Key)) {
      if (other->node_id() == n->ID) {
        DevPanicf("public key found in peerMap but not by nodeID");
      } else {
        DevPanicf("public key moved between nodeIDs (old=%v new=%v, key=%s)", other->node_id().String(),
                  n->ID.String(), n->Key.ShortString());
      }
      return;
    }
    if (!has_disco && !n->IsWireGuardOnly) return;
    Endpoint::Init init;
    init.node_id = n->ID;
    init.public_key = n->Key;
    if (n->Addresses && !n->Addresses->empty()) init.node_addr = (*n->Addresses)[0].addr();
    init.wireguard_only = n->IsWireGuardOnly;
    init.fake_id = next_fake_id_.fetch_add(1);
    init.ring_cap = ring_cap;
    ep = std::make_shared<Endpoint>(weak_from_this(), init, logf_);
  }
  ep->UpdateFromNode(n);
  ep->SetProbeUDPLifetimeOn(probe_udp_lifetime_on_.load());
  peer_map_.UpsertEndpoint(ep);
}

// From here on ReceiveIPOne finds the peer for src in the map and no longer needs a lazy endpoint
// for it. A key without an endpoint changes nothing.
void Conn::LazyFromPeer(const EpAddr& src, const key::NodePublic& k) {
  MutexLock l(mu_);
  auto ep = peer_map_.EndpointForNodeKey(k);
  if (!ep) return;
  peer_map_.SetNodeKeyForEpAddr(src, k);
  logf_("magicsock: lazyEndpoint.FromPeer(%v) setting epAddr(%v) in peerMap for node(%v)", k.ShortString(),
        src.String(), ep->node_addr().String());
}

// Unlike LazyFromPeer, this notes activity on the endpoint and leaves the address table as it is.
void Conn::LazyInitiation(const EpAddr& src, const key::NodePublic& k) {
  std::shared_ptr<Endpoint> ep = EndpointForNodeKey(k);
  if (ep) ep->NoteRecvActivity(src, MonoNow());
}

void LazyEndpoint::InitiationMessagePublicKey(const wireguard::Key& peer) {
  if (auto c = c_.lock()) c->LazyInitiation(src_, key::NodePublicFromRaw32(peer));
}

void LazyEndpoint::FromPeer(const wireguard::Key& peer) {
  if (auto c = c_.lock()) c->LazyFromPeer(src_, key::NodePublicFromRaw32(peer));
}

// ---- receive path ----

bool Conn::ReceiveIPOne(wireguard::RecvPacket& p, const netip::AddrPort& src, EndpointCache& cache, bool* geneve) {
  // The payload starts at p.offset. b keeps the datagram as received, while p is narrowed further
  // down when a Geneve header is skipped.
  std::span<const uint8_t> b(p.data + p.offset, p.size);
  PacketClass pc = PacketLooksLike(b);
  *geneve = pc.geneve;
  EpAddr from{src, {}};
  bool control = false;
  if (pc.geneve) {
    packet::GeneveHeader h;
    if (Error err = h.Decode(b)) {
      logf_("[unexpected] geneve header decoding error: %v", err);
      return false;
    }
    // The VNI is part of the address, so two VNIs behind the same relay address are separate paths
    // in the cache and in the peer map.
    from.vni = h.VNI;
    control = h.Control;
  }
  if (pc.kind == PacketKind::kDisco) {
    HandleDiscoMessage(b.subspan(pc.geneve ? packet::kGeneveFixedHeaderLength : 0), from, control, key::NodePublic(),
                       kRxPathUDP);
    return false;
  }
  // STUN answers go to the NAT prober; disco messages to the disco layer.
  if (pc.kind == PacketKind::kStunBinding && net_checker_) net_checker_->ReceiveSTUNPacket(b, src);
  if (pc.kind != PacketKind::kWireGuard) return false;
  // Without a private key the device can decrypt nothing.
  if (!have_private_key_.load()) return false;
  if (from.vni.IsSet()) {
    // Skips the header in place, without copying. With its 8 bytes, a handshake initiation
    // arriving as 156 bytes at offset 0 becomes 148 bytes at offset 8.
    p.offset += packet::kGeneveFixedHeaderLength;
    p.size -= packet::kGeneveFixedHeaderLength;
  }
  // What the device would refuse as garbage is refused here, before it
  // costs the peer map's lock and an endpoint: a flood of it costs its read.
  if (wireguard::MessageType(p.data + p.offset, p.size) == 0) return false;
  std::shared_ptr<Endpoint> de;
  // The address alone is not enough: if the endpoint's generation has moved on since it was
  // cached, the map is asked again.
  if (cache.de && cache.addr == from && cache.gen == cache.de->generation()) {
    de = cache.de;
  } else if (cache.unknown && cache.addr == from) {
    p.endpoint = cache.unknown;
    return true;
  } else {
    {
      MutexLock l(mu_);
      de = peer_map_.EndpointForEpAddr(from);
    }
    if (!de) {
      // An unknown sender still reaches the device, whose handshake can tell who it is; FromPeer
      // then records the address. No traffic is noted for a peer, as none is known yet.
      cache = EndpointCache{from, 0, nullptr, std::make_shared<LazyEndpoint>(weak_from_this(), nullptr, from)};
      p.endpoint = cache.unknown;
      return true;
    }
    cache = EndpointCache{from, de->generation(), de, nullptr};
  }
  const mono::Time now = MonoNow();
  de->NoteRecvUDP(now);
  bool moved = de->NoteRecvActivity(from, now);
  CountConnection(de->node_addr(), src, 1, b.size(), true);
  std::span<const uint8_t> wg(p.data + p.offset, p.size);
  // Through a peer relay, a handshake initiation, or a packet for which NoteRecvActivity returned
  // true, gets a lazy endpoint, so the device reports the sender's key back. Other packets use the
  // peer's endpoint directly and save the allocation.
  if (from.vni.IsSet() && (moved || IsHandshakeInitiation(wg))) {
    p.endpoint = std::make_shared<LazyEndpoint>(weak_from_this(), de, from);
  } else {
    p.endpoint = de;
  }
  return true;
}

wireguard::RecvPacket Conn::ReceiveForTesting(std::span<uint8_t> datagram, const netip::AddrPort& src) {
  wireguard::RecvPacket p{datagram.data(), datagram.size(), 0, datagram.size()};
  EndpointCache cache;
  bool geneve = false;
  if (!ReceiveIPOne(p, src, cache, &geneve)) p.size = 0;
  return p;
}

// The address buffer and the cache live as long as the function and have no lock, so each returned
// function must run on one thread at a time. It holds the Conn strongly while a read blocks, so
// the sockets must be closed to end it; dropping other references is not enough.
wireguard::ReceiveFunc Conn::ReceiveIP(bool v6) {
  struct State {
    std::vector<netip::AddrPort> from;
    EndpointCache cache;
  };
  auto st = std::make_shared<State>();
  std::weak_ptr<Conn> weak = weak_from_this();
  wireguard::ReceiveFunc receive = [weak, st, v6](std::span<wireguard::RecvPacket> pkts) -> Result<size_t> {
    auto c = weak.lock();
    if (!c) return netio::ErrClosed();
    RebindingUDPConn& pc = v6 ? c->pconn6_ : c->pconn4_;
    Counter& packets = v6 ? c->metrics_->inbound_packets.ipv6 : c->metrics_->inbound_packets.ipv4;
    Counter& bytes = v6 ? c->metrics_->inbound_bytes.ipv6 : c->metrics_->inbound_bytes.ipv4;
    Counter& relay_packets =
        v6 ? c->metrics_->inbound_packets.peer_relay_ipv6 : c->metrics_->inbound_packets.peer_relay_ipv4;
    Counter& relay_bytes = v6 ? c->metrics_->inbound_bytes.peer_relay_ipv6 : c->metrics_->inbound_bytes.peer_relay_ipv4;
    if (st->from.size() < pkts.size()) st->from.resize(pkts.size());
    // Goes round until a batch holds at least one packet for the device, so batches of nothing but
    // disco or STUN never wake it.
    for (;;) {
      if (c->closing_.load()) return netio::ErrClosed();
      auto r = pc.ReadBatch(pkts, st->from);
      if (!r.ok()) {
        auto* os = As<netio::OSError>(r.error());
        // These report that some destination could not be reached, not that the socket is broken.
        // Returning them would end the receive function.
        if (os && (os->errno_value() == EHOSTUNREACH || os->errno_value() == ENETUNREACH)) {
          Client().recv_udp_error_reachability->Add(1);
          continue;
        }
        return r.error();
      }
      bool any = false;
      st->cache.unknown.reset();
      for (size_t i = 0; i < *r; i++) {
        wireguard::RecvPacket& p = pkts[i];
        if (p.size == 0) continue;
        // Taken before ReceiveIPOne moves p past a Geneve header, so the byte counters include it.
        size_t size = p.size;
        bool geneve = false;
        if (!c->ReceiveIPOne(p, st->from[i], st->cache, &geneve)) {
          p.size = 0;
          continue;
        }
        any = true;
        (geneve ? relay_packets : packets)++;
        (geneve ? relay_bytes : bytes) += int64_t(size);
      }
      // Returns the number of slots read, not of packets kept. Four datagrams with a disco message
      // in slot 1 give 4, with size 0 in slot 1.
      if (any) return *r;
    }
  };
  return WithHealthStats(std::move(receive),
                         v6 ? health::ReceiveFunc::kReceiveIPv6 : health::ReceiveFunc::kReceiveIPv4);
}

wireguard::ReceiveFunc Conn::WithHealthStats(wireguard::ReceiveFunc receive, health::ReceiveFunc which) {
  health::ReceiveFuncStats* stats = opts_.HealthTracker ? opts_.HealthTracker.ReceiveFuncStats(which) : nullptr;
  if (!stats) return receive;
  // ReceiveRelay fails only with ErrClosed, an ordinary end that needs no log line.
  const bool log_errors = which != health::ReceiveFunc::kReceiveZUZU;
  std::weak_ptr<Conn> weak = weak_from_this();
  return [receive, stats, weak, log_errors](std::span<wireguard::RecvPacket> pkts) -> Result<size_t> {
    stats->Enter();
    Result<size_t> r = receive(pkts);
    if (!r.ok() && log_errors) {
      auto c = weak.lock();
      if (c && !c->closing_.load()) {
        c->logf_("Receive func %s exiting with error: %T, %v", stats->Name(), r.error(), r.error());
      }
    }
    stats->Exit();
    return r;
  };
}

// ---- binding ----

Result<wireguard::BindOpened> ConnBind::Open(uint16_t) {
  // The requested port is ignored and the real one returned. The first Open uses the sockets New
  // bound; an Open after Close binds new ones and tries to keep the port.
  auto c = c_.lock();
  if (!c) return netio::ErrClosed();
  MutexLock l(mu_);
  if (!closed_) return Error::New("magicsock: connBind already open");
  // Closing the binding closed the sockets: opening again needs new ones.
  // Bound without the socket's mutex, which is taken before this one.
  if (sockets_closed_) HV_RETURN_IF_ERROR(c->BindSockets(true));
  // Cleared only once binding worked: after a failure both flags are still set, and Open can be
  // tried again.
  sockets_closed_ = false;
  closed_ = false;
  // A closed channel cannot be opened again, so each Open makes a new one. A relay receive left
  // from before keeps its copy of the old one and still ends.
  close_ch_ = DoneChan(0);
  wireguard::BindOpened o;
  o.receive.push_back(c->ReceiveIP(false));
  o.receive.push_back(c->ReceiveIP(true));
  std::weak_ptr<ConnBind> self = std::static_pointer_cast<ConnBind>(c->bind_);
  o.receive.push_back(c->WithHealthStats(
      [self](std::span<wireguard::RecvPacket> pkts) -> Result<size_t> {
        auto b = self.lock();
        if (!b) return netio::ErrClosed();
        return b->ReceiveRelay(pkts);
      },
      health::ReceiveFunc::kReceiveZUZU));
  o.port = c->LocalPort();
  return o;
}

// Ends the receive functions but not the Conn: closing the sockets stops the UDP reads, closing
// the channel stops the relay wait. Open may follow.
Error ConnBind::Close() {
  MutexLock l(mu_);
  if (closed_) return Error();
  closed_ = true;
  if (auto c = c_.lock()) {
    c->pconn4_.Close();
    c->pconn6_.Close();
    sockets_closed_ = true;
  }
  close_ch_.Close();
  return Error();
}

bool ConnBind::IsClosed() const {
  MutexLock l(mu_);
  return closed_;
}

Result<size_t> ConnBind::ReceiveRelay(std::span<wireguard::RecvPacket> pkts) {
  auto c = c_.lock();
  if (!c) return netio::ErrClosed();
  // Copied under mu_ and waited on without it; holding mu_ during the wait would block the Close
  // that is meant to end it.
  DoneChan closed;
  {
    MutexLock l(mu_);
    if (closed_) return netio::ErrClosed();
    closed = close_ch_;
  }
  // With no slot there is nowhere to put a packet, so this waits for the end instead of returning
  // 0 at once.
  if (pkts.empty()) {
    (void)Select(Recv(closed), Recv(c->donec_));
    return netio::ErrClosed();
  }
  health::ReceiveFuncStats* stats =
      c->opts_.HealthTracker ? c->opts_.HealthTracker.ReceiveFuncStats(health::ReceiveFunc::kReceiveZUZU) : nullptr;
  if (stats) stats->Enter();
  struct OnReturn {
    health::ReceiveFuncStats* s;
    ~OnReturn() {
      if (s) s->Exit();
    }
  } on_return{stats};
  for (;;) {
    ZuzuReadResult rr;
    // Index 0 is a relayed packet; the other two mean that the binding or the Conn has closed.
    if (Select(Recv(c->zuzu_recv_ch_, &rr), Recv(closed), Recv(c->donec_)) != 0) return netio::ErrClosed();
    // A length of 0 means the packet was not for the device, and the wait goes on. Each call fills
    // pkts[0] at most.
    if (c->ProcessZUZUReadResult(rr, pkts[0]) > 0) return size_t{1};
  }
}

Error ConnBind::Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& ep, size_t offset) {
  auto c = c_.lock();
  if (!c) return netio::ErrClosed();
  return c->Send(bufs, ep, offset);
}

Result<wireguard::EndpointPtr> ConnBind::ParseEndpoint(std::string_view s) {
  auto c = c_.lock();
  if (!c) return netio::ErrClosed();
  return c->ParseEndpoint(s);
}

}  // namespace halvern::magicsock
