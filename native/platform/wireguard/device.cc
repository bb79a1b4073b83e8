/*
 * Runs the device's life cycle and keeps its peer map, index table and callbacks. New starts the
 * TUN reader and the handshake workers, which last until Close, while Up and Down open and close
 * the bind and start and join the receive tasks. tasks_mu_ serialises these transitions and is
 * taken before mu_, which guards the identity, peers and callbacks. Work on single peers is done
 * after mu_ is released. Close is final: Up and NewPeer fail afterwards.
 */
#include "platform/wireguard/device.h"

#include "platform/wireguard/crypto.h"

namespace halvern::wireguard {

std::shared_ptr<Device> Device::New(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceLogger logger,
                                    DeviceOptions opts) {
  std::shared_ptr<Device> d(new Device(std::move(tun), std::move(bind), std::move(logger), std::move(opts)));
  // Tasks start only once the object is fully constructed and owned by a shared_ptr, which
  // weak_from_this relies on.
  d->Start();
  return d;
}

Device::Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceLogger logger, DeviceOptions opts)
    : tun_(std::move(tun)),
      bind_(std::move(bind)),
      logger_(std::move(logger)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : std::make_shared<qvtime::StdClock>()),
      counters_(opts_.counters ? opts_.counters : &own_counters_),
      handshake_queue_(opts_.inbound_queue_size ? opts_.inbound_queue_size : 1024) {
  auto mtu = tun_->MTU();
  // A failed or non-positive MTU leaves mtu_ at its initial value.
  if (mtu.ok() && *mtu > 0) mtu_ = *mtu;
}

Device::~Device() { Close(); }

namespace {
thread_local const Device* current_device = nullptr;
}  // namespace

// Marks the current thread as working for this device. The previous mark is restored on exit, so
// scopes may nest, even across devices.
Device::TaskScope::TaskScope(const Device* d) : prev_(current_device) { current_device = d; }
Device::TaskScope::~TaskScope() { current_device = prev_; }
bool Device::OnOwnTask() const { return current_device == this; }

void Device::Start() {
  std::weak_ptr<Device> weak = weak_from_this();
  // Tasks capture a plain pointer: a shared_ptr would let the running tasks keep the device alive,
  // and the destructor that closes it would never run.
  Device* self = this;
  MutexLock l(tasks_mu_);
  tun_task_ = Go("wg-tun-reader", [self] { self->RoutineReadFromTun(); });
  for (int i = 0; i < HandshakeWorkers(); i++) {
    handshake_tasks_.push_back(Go("wg-handshake", [self] { self->RoutineHandshake(); }));
  }
  (void)weak;
}

size_t Device::StagedLimit() const { return opts_.outbound_queue_size ? opts_.outbound_queue_size : 1024; }

Error Device::Up() {
  // Down and Close join tasks while holding tasks_mu_. A task waiting here for that lock would
  // never end, and neither side could go on.
  if (OnOwnTask()) return Error::New("device Up called from a device callback");
  MutexLock l(tasks_mu_);
  {
    MutexLock m(mu_);
    if (closed_flag_) return Error::New("device closed");
    if (up_flag_) return Error();
  }
  Logv("Interface up requested");
  auto opened = bind_->Open(listen_port_.load());
  if (!opened.ok()) return Errorf("opening bind: %w", opened.error());
  // Keeps the port actually bound: after a start with port 0, a later Down and Up asks for the
  // same port again.
  listen_port_.store(opened->port);
  {
    MutexLock m(mu_);
    // Set only after Open succeeded, so a failed Up leaves the device down and can be retried.
    up_flag_ = true;
  }
  up_.store(true);
  Device* self = this;
  for (ReceiveFunc& fn : opened->receive) {
    receive_tasks_.push_back(Go("wg-receive", [self, fn = std::move(fn)] { self->RoutineReceive(fn); }));
  }
  return Error();
}

// The caller holds tasks_mu_ and has closed the bind; otherwise the receive functions need not
// return and Join could wait forever.
void Device::JoinReceiveTasks() {
  for (Task& t : receive_tasks_) t.Join();
  receive_tasks_.clear();
}

Error Device::Down() {
  if (OnOwnTask()) return Error::New("device Down called from a device callback");
  MutexLock l(tasks_mu_);
  {
    MutexLock m(mu_);
    if (!up_flag_) return Error();
    // Cleared before the bind closes, so the device counts as down even when Close reports an
    // error.
    up_flag_ = false;
  }
  Logv("Interface down requested");
  up_.store(false);
  Error err = bind_->Close();
  JoinReceiveTasks();
  return err;
}

void Device::Close() {
  if (OnOwnTask()) {
    // Joining the tasks here would wait for this one. No owner left means
    // the destructor is already closing.
    if (auto self = weak_from_this().lock()) GoDetached("wg-close", [self] { self->Close(); });
    return;
  }
  {
    MutexLock m(mu_);
    if (closed_flag_) return;
    // Set under mu_ before any teardown: from here on NewPeer and PeerForKeyOrLookup add no peers,
    // so the removal at the end leaves none behind. The destructor's own Close then finds it set
    // and returns.
    closed_flag_ = true;
  }
  closing_.store(true);
  up_.store(false);
  tun_->Close();
  {
    // Under the lock Up holds from its closed check to starting the receive
    // tasks: closed before that, an Up already past the check would open the
    // bind again and leave tasks that nothing ends.
    MutexLock l(tasks_mu_);
    bind_->Close();
    tun_task_.Join();
    JoinReceiveTasks();
    // Only the receive task queues handshake messages: closing the queue
    // before it ended could have it send on a closed queue.
    handshake_queue_.Close();
    for (auto& t : handshake_tasks_) t.Join();
  }
  RemoveAllPeers();
  Logv("Device closed");
  // Signalled last, once the tasks have ended and the peers are gone.
  closed_.Close();
}

StaticIdentity Device::Identity() const {
  MutexLock l(mu_);
  return identity_;
}

Key Device::PublicKey() const {
  MutexLock l(mu_);
  return identity_.public_key;
}

// Only stores the port; an open bind keeps its own until the next Up.
void Device::SetListenPort(uint16_t port) { listen_port_.store(port); }

// An all-zero key means no identity: has_key becomes false and the public key stays zero.
Error Device::SetPrivateKey(const Key& private_key) {
  std::vector<std::shared_ptr<Peer>> peers;
  std::shared_ptr<Peer> self_peer;
  Key pub{};
  bool zero = IsZero(Bytes(private_key));
  if (!zero) pub = PublicKeyOf(private_key);
  {
    MutexLock l(mu_);
    // Setting the same key again returns here and leaves the current sessions alone.
    if (identity_.has_key == !zero && identity_.private_key == private_key) return Error();
    identity_.private_key = private_key;
    identity_.public_key = pub;
    identity_.has_key = !zero;
    // A peer with our own new key would be talking to itself.
    if (!zero) {
      auto it = peers_.find(pub);
      if (it != peers_.end()) {
        self_peer = it->second;
        peers_.erase(it);
      }
    }
    // Copied so that the per-peer work below runs without mu_ while the shared_ptrs keep the peers
    // alive.
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  if (self_peer) RemovePeerInternal(self_peer);
  // Incoming mac1 values are keyed by our public key, so the checker has to follow the change.
  cookie_checker_.Init(pub);
  StaticIdentity id = Identity();
  for (auto& p : peers) {
    {
      MutexLock l(p->mu_);
      p->handshake_.Precompute(id);
    }
    // Keypairs agreed under the old identity must not outlast it.
    p->ExpireCurrentKeypairs();
  }
  return Error();
}

Result<std::shared_ptr<Peer>> Device::NewPeer(const Key& public_key) {
  MutexLock l(mu_);
  if (closed_flag_) return Error::New("device closed");
  if (identity_.has_key && public_key == identity_.public_key) return Error::New("peer key is the device's own");
  if (peers_.count(public_key)) return Error::New("peer already exists");
  return CreatePeerLocked(public_key, Key{});
}

std::shared_ptr<Peer> Device::CreatePeerLocked(const Key& k, const Key& psk) {
  std::shared_ptr<Peer> p(new Peer(this, weak_from_this(), k, identity_, psk));
  peers_[k] = p;
  Logv("%v - Created", p->String());
  return p;
}

std::shared_ptr<Peer> Device::LookupActivePeer(const Key& public_key) const {
  MutexLock l(mu_);
  auto it = peers_.find(public_key);
  return it == peers_.end() ? nullptr : it->second;
}

// Finds a peer or creates it on demand from the lookup callback; null when the key is our own, the
// device is closed or the callback does not know it.
std::shared_ptr<Peer> Device::PeerForKeyOrLookup(const Key& k) {
  PeerLookupFunc lookup;
  {
    MutexLock l(mu_);
    auto it = peers_.find(k);
    if (it != peers_.end()) return it->second;
    if (closed_flag_ || (identity_.has_key && k == identity_.public_key)) return nullptr;
    // Copied so the callback runs without mu_ and may call back into the device.
    lookup = peer_lookup_;
  }
  if (!lookup) return nullptr;
  std::optional<PeerConfig> cfg = lookup(k);
  if (!cfg) return nullptr;
  std::shared_ptr<Peer> p;
  {
    MutexLock l(mu_);
    // The map may have changed during the callback. If two threads miss the same key, both call
    // lookup, but the second finds the first one's peer here and drops its own config.
    auto it = peers_.find(k);
    if (it != peers_.end()) return it->second;
    if (closed_flag_) return nullptr;
    p = CreatePeerLocked(k, cfg->preshared_key);
  }
  if (cfg->endpoint) p->SetEndpoint(cfg->endpoint);
  p->SetAllowedIPs(cfg->allowed_ips);
  return p;
}

// The peer must already be out of peers_, and mu_ must not be held. Routes go first, then timers,
// then keys and queued packets.
void Device::RemovePeerInternal(const std::shared_ptr<Peer>& p) {
  {
    MutexLock l(p->mu_);
    p->removed_.store(true);
  }
  allowed_ips_.RemovePeer(p.get());
  p->StopTimers();
  p->ZeroAndFlushAll();
  // A peer that had no session is not reported as losing one.
  if (p->session_state_.load() != kSessionNone) p->SetSessionState(kSessionNone);
  Logv("%v - Removed", p->String());
}

void Device::RemovePeer(const Key& public_key) {
  std::shared_ptr<Peer> p;
  {
    MutexLock l(mu_);
    auto it = peers_.find(public_key);
    if (it == peers_.end()) return;
    p = it->second;
    peers_.erase(it);
  }
  RemovePeerInternal(p);
}

void Device::RemoveAllPeers() {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    MutexLock l(mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
    peers_.clear();
  }
  for (auto& p : peers) RemovePeerInternal(p);
}

std::vector<Key> Device::PeerKeys() const {
  MutexLock l(mu_);
  std::vector<Key> keys;
  keys.reserve(peers_.size());
  for (auto& [k, p] : peers_) keys.push_back(k);
  return keys;
}

void Device::SetPeerLookupFunc(PeerLookupFunc f) {
  MutexLock l(mu_);
  peer_lookup_ = std::move(f);
}
void Device::SetPeerByPacketFunc(PeerByPacketFunc f) {
  MutexLock l(mu_);
  peer_by_packet_ = std::move(f);
}
void Device::SetSessionStateFunc(SessionStateFunc f) {
  MutexLock l(mu_);
  session_state_fn_ = std::move(f);
}
void Device::SetPriorityMessageFunc(PriorityMessageFunc f) {
  MutexLock l(mu_);
  priority_fn_ = std::move(f);
}

// Returns a random nonzero index that no entry uses. The search and the insert share one writer
// lock, so two callers cannot claim the same number.
uint32_t Device::RegisterIndex(IndexEntry e) {
  WriterLock l(index_mu_);
  for (;;) {
    uint32_t i = RandomUint32();
    if (i == 0 || index_.count(i)) continue;
    index_.emplace(i, std::move(e));
    return i;
  }
}

void Device::UpdateIndex(uint32_t index, IndexEntry e) {
  WriterLock l(index_mu_);
  // Replaces the entry, or adds it when the index is not present.
  index_[index] = std::move(e);
}

void Device::ReleaseIndex(uint32_t index) {
  WriterLock l(index_mu_);
  index_.erase(index);
}

std::optional<Device::IndexEntry> Device::LookupIndex(uint32_t index) const {
  ReaderLock l(index_mu_);
  auto it = index_.find(index);
  if (it == index_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is gone and the index is released.
  return it->second;
}

}  // namespace halvern::wireguard
