#include "platform/wireguard/device.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/check.h"
#include "platform/wireguard/crypto.h"

namespace halvern::wireguard {
namespace {

constexpr size_t kHeader = kMessageTransportHeaderSize;
// A buffer holds a header, the largest packet, padding and the tag.
constexpr size_t kBufSize = kHeader + 65535 + kPaddingMultiple + kAeadTagSize;
constexpr size_t kMaxBatch = 128;
// Batches in flight between the two tasks of each direction.
constexpr size_t kPipelineDepth = 4;

uint16_t LoadBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }


}  // namespace

std::string PeerKeyString(const Key& k) {
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string s(b64);
  return "peer(" + s.substr(0, 4) + "\u2026" + s.substr(39, 4) + ")";
}

// ---------------------------------------------------------------------------
// Peer

Peer::Peer(Device* dev, std::weak_ptr<Device> weak_dev, const Key& pub, const StaticIdentity& id, const Key& psk)
    : dev_(dev), weak_dev_(std::move(weak_dev)), public_key_(pub) {
  cookie_gen_.Init(pub);
  // Not shared yet: no lock needed.
  handshake_.remote_static = pub;
  handshake_.preshared_key = psk;
  handshake_.Precompute(id);
}

void Peer::SetPresharedKey(const Key& psk) {
  MutexLock l(mu_);
  handshake_.preshared_key = psk;
}

void Peer::SetAllowedIPs(const std::vector<netip::Prefix>& prefixes) {
  dev_->allowed_ips_.Set(shared_from_this(), prefixes);
}

std::vector<netip::Prefix> Peer::AllowedIPs() const { return dev_->allowed_ips_.PrefixesOf(const_cast<Peer*>(this)); }

void Peer::SetEndpoint(EndpointPtr ep) {
  MutexLock l(kp_mu_);
  endpoint_ = std::move(ep);
}

EndpointPtr Peer::endpoint() const {
  MutexLock l(kp_mu_);
  return endpoint_;
}

Duration Peer::Jitter() { return Duration(RandomUint32() % uint64_t(kRekeyTimeoutJitterMax.count())); }

void Peer::ArmTimerLocked(TimerId id, Duration d, Time deadline) {
  Timer& t = timers_[id];
  if (t.ctl) t.ctl->Stop();
  uint64_t gen = ++t.gen;
  t.armed = true;
  t.armed_for = deadline;
  std::weak_ptr<Peer> weak = weak_from_this();
  t.ctl = dev_->clock_->AfterFunc(d, [weak, id, gen] {
    if (auto p = weak.lock()) p->OnTimer(id, gen);
  });
}

void Peer::ModTimerLocked(TimerId id, Duration d) {
  Timer& t = timers_[id];
  Time deadline = dev_->clock_->Now().Add(d);
  t.pending = true;
  t.deadline = deadline;
  if (t.armed && !t.armed_for.After(deadline)) return;
  ArmTimerLocked(id, d, deadline);
}

void Peer::DelTimerLocked(TimerId id) { timers_[id].pending = false; }

void Peer::StopTimers() {
  MutexLock l(mu_);
  for (auto& t : timers_) {
    t.pending = false;
    if (t.armed && t.ctl) t.ctl->Stop();
    t.armed = false;
    ++t.gen;
  }
}

void Peer::OnTimer(TimerId id, uint64_t gen) {
  auto dev = weak_dev_.lock();
  if (!dev || removed_.load()) return;
  {
    MutexLock l(mu_);
    Timer& t = timers_[id];
    if (!t.armed || t.gen != gen) return;
    t.armed = false;
    if (!t.pending) return;
    Time now = dev_->clock_->Now();
    if (now.Before(t.deadline)) {
      ArmTimerLocked(id, t.deadline.Sub(now), t.deadline);
      return;
    }
    t.pending = false;
  }
  switch (id) {
    case kRetransmitHandshake: {
      bool give_up = false;
      int attempts = 0;
      {
        MutexLock l(mu_);
        if (handshake_attempts_ + 1 >= kMaxTimerHandshakes) {
          give_up = true;
          DelTimerLocked(kSendKeepalive);
          staged_.clear();
          if (!timers_[kZeroKeyMaterial].pending) ModTimerLocked(kZeroKeyMaterial, kRejectAfterTime * 3);
        } else {
          attempts = ++handshake_attempts_;
        }
      }
      if (give_up) {
        dev_->Logv("%v - Handshake did not complete after %v attempts, giving up", String(), kMaxTimerHandshakes);
        bool established;
        {
          MutexLock l(kp_mu_);
          established = current_ != nullptr;
        }
        if (!established) SetSessionState(kSessionExpired);
        return;
      }
      dev_->Logv("%v - Handshake did not complete after %v seconds, retrying (try %v)", String(),
                 kRekeyTimeout.count() / kSecond.count(), attempts + 1);
      if (auto ep = endpoint()) ep->ClearSrc();
      SendHandshakeInitiation(true);
      return;
    }
    case kSendKeepalive: {
      SendKeepalive();
      MutexLock l(mu_);
      if (need_another_keepalive_) {
        need_another_keepalive_ = false;
        ModTimerLocked(kSendKeepalive, kKeepaliveTimeout);
      }
      return;
    }
    case kNewHandshake:
      dev_->Logv("%v - Retrying handshake because we stopped hearing back after %v seconds", String(),
                 (kKeepaliveTimeout + kRekeyTimeout).count() / kSecond.count());
      if (auto ep = endpoint()) ep->ClearSrc();
      SendHandshakeInitiation(false);
      return;
    case kZeroKeyMaterial:
      dev_->Logv("%v - Removing all keys, since we haven't received a new one in %v seconds", String(),
                 (kRejectAfterTime * 3).count() / kSecond.count());
      ZeroAndFlushAll();
      return;
    default:
      return;
  }
}

void Peer::TimersDataSent() {
  MutexLock l(mu_);
  if (!timers_[kNewHandshake].pending) ModTimerLocked(kNewHandshake, kKeepaliveTimeout + kRekeyTimeout + Jitter());
}

void Peer::TimersDataReceived() {
  MutexLock l(mu_);
  if (!timers_[kSendKeepalive].pending) {
    ModTimerLocked(kSendKeepalive, kKeepaliveTimeout);
  } else {
    need_another_keepalive_ = true;
  }
}

void Peer::TimersAnyAuthenticatedPacketSent() {
  MutexLock l(mu_);
  DelTimerLocked(kSendKeepalive);
}

void Peer::TimersAnyAuthenticatedPacketReceived() {
  MutexLock l(mu_);
  DelTimerLocked(kNewHandshake);
}

void Peer::TimersHandshakeComplete() {
  {
    MutexLock l(mu_);
    DelTimerLocked(kRetransmitHandshake);
    handshake_attempts_ = 0;
    sent_last_minute_handshake_ = false;
  }
  last_handshake_nano_.store(dev_->clock_->Now().UnixNano());
}

void Peer::TimersSessionDerived() {
  MutexLock l(mu_);
  ModTimerLocked(kZeroKeyMaterial, kRejectAfterTime * 3);
}

void Peer::SetSessionState(int state) {
  if (session_state_.exchange(state) == state) return;
  SessionStateFunc fn;
  {
    MutexLock l(dev_->mu_);
    fn = dev_->session_state_fn_;
  }
  if (fn) fn(public_key_, state);
}

std::shared_ptr<Keypair> Peer::InstallSession(const SessionKeys& keys) {
  auto kp = std::make_shared<Keypair>();
  kp->send = keys.send;
  kp->recv = keys.recv;
  kp->initiator = keys.initiator;
  kp->created = dev_->clock_->Now();
  kp->local_index = keys.local_index;
  kp->remote_index = keys.remote_index;
  dev_->UpdateIndex(keys.local_index, {shared_from_this(), kp});
  std::vector<uint32_t> release;
  {
    MutexLock l(kp_mu_);
    if (keys.initiator) {
      if (next_) {
        if (previous_) release.push_back(previous_->local_index);
        if (current_) release.push_back(current_->local_index);
        previous_ = std::move(next_);
        next_ = nullptr;
      } else {
        if (previous_) release.push_back(previous_->local_index);
        previous_ = std::move(current_);
      }
      current_ = kp;
    } else {
      if (next_) release.push_back(next_->local_index);
      next_ = kp;
    }
  }
  for (uint32_t i : release) dev_->ReleaseIndex(i);
  return kp;
}

bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp) {
  uint32_t release = 0;
  {
    MutexLock l(kp_mu_);
    if (kp != next_) return false;
    if (previous_) release = previous_->local_index;
    previous_ = std::move(current_);
    current_ = std::move(next_);
    next_ = nullptr;
  }
  if (release) dev_->ReleaseIndex(release);
  return true;
}

void Peer::ExpireCurrentKeypairs() {
  {
    MutexLock l(mu_);
    if (handshake_.state == HandshakeState::kInitiationCreated && handshake_.local_index) {
      dev_->ReleaseIndex(handshake_.local_index);
    }
    handshake_.Clear();
    last_sent_initiation_ = Time();
  }
  MutexLock l(kp_mu_);
  if (current_) current_->send_nonce.store(kRejectAfterMessages);
  if (next_) next_->send_nonce.store(kRejectAfterMessages);
}

void Peer::ZeroAndFlushAll() {
  std::vector<uint32_t> release;
  {
    MutexLock l(mu_);
    if (handshake_.local_index && handshake_.state != HandshakeState::kZeroed) release.push_back(handshake_.local_index);
    handshake_.Clear();
    staged_.clear();
    priority_pending_ = false;
  }
  {
    MutexLock l(kp_mu_);
    for (auto* kp : {&previous_, &current_, &next_}) {
      if (*kp) release.push_back((*kp)->local_index);
      *kp = nullptr;
    }
  }
  for (uint32_t i : release) dev_->ReleaseIndex(i);
  if (session_state_.load() != kSessionNone) SetSessionState(kSessionExpired);
}

std::shared_ptr<Keypair> Peer::SendingKeypair() {
  MutexLock l(kp_mu_);
  if (!current_) return nullptr;
  if (dev_->clock_->Now().Sub(current_->created) >= kRejectAfterTime) return nullptr;
  if (current_->send_nonce.load(std::memory_order_relaxed) >= kRejectAfterMessages) return nullptr;
  return current_;
}

void Peer::SendHandshakeInitiation(bool is_retry) {
  auto dev = weak_dev_.lock();
  if (!dev || removed_.load()) return;
  MessageInitiation msg;
  EndpointPtr ep;
  {
    MutexLock l(mu_);
    Time now = dev_->clock_->Now();
    if (!is_retry) {
      if (!last_sent_initiation_.IsZero() && now.Sub(last_sent_initiation_) < kRekeyTimeout) return;
      handshake_attempts_ = 0;
    }
    last_sent_initiation_ = now;
    StaticIdentity id = dev_->Identity();
    if (handshake_.state == HandshakeState::kInitiationCreated && handshake_.local_index) {
      dev_->ReleaseIndex(handshake_.local_index);
      handshake_.local_index = 0;
    }
    uint32_t index = dev_->RegisterIndex({shared_from_this(), nullptr});
    if (!CreateInitiation(handshake_, id, index, now, &msg)) {
      dev_->ReleaseIndex(index);
      handshake_.Clear();
      dev_->Loge("%v - Failed to create initiation message: no usable key pair", String());
      return;
    }
    cookie_gen_.AddMacs(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&msg), sizeof msg), now);
    ModTimerLocked(kRetransmitHandshake, kRekeyTimeout + Jitter());
    DelTimerLocked(kSendKeepalive);
  }
  auto& c = is_retry ? dev_->counters_->initiation_tx_attempt_retry : dev_->counters_->initiation_tx_attempt_initial;
  c.fetch_add(1, std::memory_order_relaxed);
  if (session_state_.load() != kSessionEstablished) SetSessionState(kSessionHandshake);
  ep = endpoint();
  if (!ep) {
    dev_->Loge("%v - Failed to send handshake initiation: no known endpoint for peer", String());
    return;
  }
  dev_->Logv("%v - Sending handshake initiation", String());
  std::span<const uint8_t> buf(reinterpret_cast<const uint8_t*>(&msg), sizeof msg);
  SendBuffers({&buf, 1}, ep);
}

void Peer::SendBuffers(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) {
  Error err = dev_->bind_->Send(bufs, *ep);
  if (err) {
    dev_->Loge("%v - Failed to send data packets: %v", String(), err);
    return;
  }
  uint64_t n = 0;
  for (auto b : bufs) n += b.size();
  tx_bytes_.fetch_add(n, std::memory_order_relaxed);
}

void Peer::StagePacket(std::span<const uint8_t> pkt) {
  std::vector<uint8_t> buf(kHeader + pkt.size() + kPaddingMultiple + kAeadTagSize);
  std::memcpy(buf.data() + kHeader, pkt.data(), pkt.size());
  buf.resize(kHeader + pkt.size());
  buf.reserve(kHeader + pkt.size() + kPaddingMultiple + kAeadTagSize);
  MutexLock l(mu_);
  if (staged_.size() >= dev_->StagedLimit()) staged_.pop_front();
  staged_.push_back(std::move(buf));
}

bool Peer::PrepareSend(std::span<const std::span<uint8_t>> bufs, std::span<const size_t> sizes,
                       std::vector<std::span<const uint8_t>>& out, Prepared* p) {
  if (handshake_on_next_packet_.exchange(false)) SendHandshakeInitiation(false);
  std::shared_ptr<Keypair> kp = SendingKeypair();
  EndpointPtr ep = endpoint();
  size_t n = bufs.size();
  uint64_t first = 0;
  if (kp) first = kp->send_nonce.fetch_add(n, std::memory_order_relaxed);
  // Packets whose counter would reach the limit wait for the next session.
  size_t usable = 0;
  if (kp && ep) {
    usable = first >= kRejectAfterMessages ? 0 : std::min<uint64_t>(n, kRejectAfterMessages - first);
  }
  for (size_t i = usable; i < n; i++) {
    StagePacket(std::span<const uint8_t>(bufs[i].data() + kHeader, sizes[i]));
  }
  if (usable < n) {
    if (!ep && kp) dev_->Loge("%v - Failed to send data packet: no known endpoint for peer", String());
    SendHandshakeInitiation(false);
  }
  if (usable == 0) return false;
  p->ep = std::move(ep);
  p->kp = kp;
  p->first = first;
  p->usable = usable;
  p->out_begin = out.size();
  p->data = false;
  for (size_t i = 0; i < usable; i++) {
    uint8_t* b = bufs[i].data();
    size_t size = sizes[i];
    size_t padded = (size + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
    if (padded > size_t(dev_->mtu_)) padded = std::max(size, size_t(dev_->mtu_));
    if (padded > bufs[i].size() - kHeader - kAeadTagSize) padded = size;
    std::memset(b + kHeader + size, 0, padded - size);
    StoreLE32(b, kMessageTransportType);
    StoreLE32(b + 4, kp->remote_index);
    StoreLE64(b + 8, first + i);
    AeadSeal(b + kHeader, kp->send.data(), first + i, Bytes(b + kHeader, padded), Bytes());
    out.emplace_back(b, kHeader + padded + kAeadTagSize);
    p->data |= size > 0;
  }
  return true;
}

void Peer::FinishSend(const Prepared& p, std::span<const std::span<const uint8_t>> out) {
  SendBuffers(out, p.ep);
  TimersAnyAuthenticatedPacketSent();
  if (p.data) TimersDataSent();
  if (p.kp->initiator && (p.first + p.usable >= kRekeyAfterMessages ||
                          dev_->clock_->Now().Sub(p.kp->created) >= kRekeyAfterTime)) {
    SendHandshakeInitiation(false);
  }
}

void Peer::SendPackets(std::span<const std::span<uint8_t>> bufs, std::span<const size_t> sizes) {
  std::vector<std::span<const uint8_t>> out;
  Prepared p;
  if (PrepareSend(bufs, sizes, out, &p)) FinishSend(p, out);
}

bool Peer::SendStagedPackets() {
  std::deque<std::vector<uint8_t>> staged;
  std::vector<uint8_t> priority;
  bool send_priority = false;
  {
    MutexLock l(mu_);
    staged.swap(staged_);
    send_priority = priority_pending_;
    priority_pending_ = false;
  }
  if (send_priority) {
    PriorityMessageFunc fn;
    {
      MutexLock l(dev_->mu_);
      fn = dev_->priority_fn_;
    }
    if (fn) priority = fn(public_key_);
  }
  std::vector<std::vector<uint8_t>> all;
  if (!priority.empty()) {
    std::vector<uint8_t> b(kHeader + priority.size());
    std::memcpy(b.data() + kHeader, priority.data(), priority.size());
    all.push_back(std::move(b));
  }
  for (auto& s : staged) all.push_back(std::move(s));
  if (all.empty()) return false;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  for (auto& b : all) {
    size_t size = b.size() - kHeader;
    b.resize(kHeader + size + kPaddingMultiple + kAeadTagSize);
    bufs.emplace_back(b.data(), b.size());
    sizes.push_back(size);
  }
  SendPackets(bufs, sizes);
  return true;
}

void Peer::SendKeepalive() {
  if (SendStagedPackets()) return;
  if (!SendingKeypair()) return;
  uint8_t buf[kHeader + kAeadTagSize];
  std::span<uint8_t> b(buf, sizeof buf);
  size_t size = 0;
  dev_->Logv("%v - Sending keepalive packet", String());
  SendPackets({&b, 1}, {&size, 1});
}

void Peer::SetSendNonceForTesting(uint64_t n) {
  MutexLock l(kp_mu_);
  if (current_) current_->send_nonce.store(n);
}

bool Peer::HasCurrentKeypairForTesting() const {
  MutexLock l(kp_mu_);
  return current_ != nullptr;
}

// ---------------------------------------------------------------------------
// Device

std::shared_ptr<Device> Device::New(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceLogger logger,
                                    DeviceOptions opts) {
  std::shared_ptr<Device> d(new Device(std::move(tun), std::move(bind), std::move(logger), std::move(opts)));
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
  if (mtu.ok() && *mtu > 0) mtu_ = *mtu;
}

Device::~Device() { Close(); }

void Device::Start() {
  std::weak_ptr<Device> weak = weak_from_this();
  Device* self = this;
  MutexLock l(tasks_mu_);
  tun_task_ = Go("wg-tun-reader", [self] { self->RoutineReadFromTun(); });
  handshake_task_ = Go("wg-handshake", [self] { self->RoutineHandshake(); });
  (void)weak;
}

size_t Device::StagedLimit() const { return opts_.outbound_queue_size ? opts_.outbound_queue_size : 1024; }

Error Device::Up() {
  MutexLock l(tasks_mu_);
  {
    MutexLock m(mu_);
    if (closed_flag_) return Error::New("device closed");
    if (up_flag_) return Error();
  }
  Logv("Interface up requested");
  auto port = bind_->Open(listen_port_.load());
  if (!port.ok()) return Errorf("opening bind: %w", port.error());
  listen_port_.store(*port);
  {
    MutexLock m(mu_);
    up_flag_ = true;
  }
  up_.store(true);
  Device* self = this;
  receive_task_ = Go("wg-receive", [self] { self->RoutineReceive(); });
  return Error();
}

Error Device::Down() {
  MutexLock l(tasks_mu_);
  {
    MutexLock m(mu_);
    if (!up_flag_) return Error();
    up_flag_ = false;
  }
  Logv("Interface down requested");
  up_.store(false);
  Error err = bind_->Close();
  receive_task_.Join();
  return err;
}

void Device::Close() {
  {
    MutexLock m(mu_);
    if (closed_flag_) return;
    closed_flag_ = true;
  }
  closing_.store(true);
  up_.store(false);
  tun_->Close();
  bind_->Close();
  handshake_queue_.Close();
  {
    MutexLock l(tasks_mu_);
    tun_task_.Join();
    handshake_task_.Join();
    receive_task_.Join();
  }
  RemoveAllPeers();
  Logv("Device closed");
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

void Device::SetListenPort(uint16_t port) { listen_port_.store(port); }

Error Device::SetPrivateKey(const Key& private_key) {
  std::vector<std::shared_ptr<Peer>> peers;
  std::shared_ptr<Peer> self_peer;
  Key pub{};
  bool zero = IsZero(Bytes(private_key));
  if (!zero) pub = PublicKeyOf(private_key);
  {
    MutexLock l(mu_);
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
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  if (self_peer) RemovePeerInternal(self_peer);
  cookie_checker_.Init(pub);
  StaticIdentity id = Identity();
  for (auto& p : peers) {
    {
      MutexLock l(p->mu_);
      p->handshake_.Precompute(id);
    }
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

std::shared_ptr<Peer> Device::PeerForKeyOrLookup(const Key& k) {
  PeerLookupFunc lookup;
  {
    MutexLock l(mu_);
    auto it = peers_.find(k);
    if (it != peers_.end()) return it->second;
    if (closed_flag_ || (identity_.has_key && k == identity_.public_key)) return nullptr;
    lookup = peer_lookup_;
  }
  if (!lookup) return nullptr;
  std::optional<PeerConfig> cfg = lookup(k);
  if (!cfg) return nullptr;
  std::shared_ptr<Peer> p;
  {
    MutexLock l(mu_);
    auto it = peers_.find(k);
    if (it != peers_.end()) return it->second;
    if (closed_flag_) return nullptr;
    p = CreatePeerLocked(k, cfg->preshared_key);
  }
  if (cfg->endpoint) p->SetEndpoint(cfg->endpoint);
  p->SetAllowedIPs(cfg->allowed_ips);
  return p;
}

void Device::RemovePeerInternal(const std::shared_ptr<Peer>& p) {
  p->removed_.store(true);
  allowed_ips_.RemovePeer(p.get());
  p->StopTimers();
  p->ZeroAndFlushAll();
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
  return it->second;
}

bool Device::UnderLoad() {
  if (force_under_load_.load()) return true;
  Time now = clock_->Now();
  MutexLock l(load_mu_);
  size_t threshold = std::max<size_t>(1, handshake_queue_.Cap() / 8);
  if (handshake_queue_.Len() >= threshold) {
    under_load_until_ = now.Add(kSecond);
    return true;
  }
  return !under_load_until_.IsZero() && now.Before(under_load_until_);
}

// ---------------------------------------------------------------------------
// Tasks

Device::TxBatch::TxBatch(size_t n) : storage(n), ptrs(n), sizes(n) {
  for (size_t i = 0; i < n; i++) {
    // Default-initialised: pages are only touched by the packets that use them.
    storage[i].reset(new uint8_t[kBufSize]);
    ptrs[i] = storage[i].get();
  }
}

Device::RxBatch::RxBatch(size_t n) : storage(n), pkts(n) {
  for (size_t i = 0; i < n; i++) storage[i].reset(new uint8_t[kMaxMessageSize]);
  writes.reserve(n);
  transport.reserve(n);
}

void Device::RoutineReadFromTun() {
  Logv("Routine: TUN reader - started");
  size_t batch = std::clamp<size_t>(tun_->BatchSize(), 1, kMaxBatch);
  // Reading runs here; encrypting on workers that take batches in turn and
  // send them in the order they were read.
  Chan<TxBatch*> work(kPipelineDepth), free_list(kPipelineDepth);
  std::vector<std::unique_ptr<TxBatch>> batches;
  for (size_t i = 0; i < kPipelineDepth; i++) {
    batches.push_back(std::make_unique<TxBatch>(batch));
    free_list.Send(batches.back().get());
  }
  SendTurn turn;
  std::vector<Task> workers;
  for (int i = 0; i < EncryptWorkers(); i++) {
    workers.push_back(Go("wg-encrypt", [this, work, free_list, &turn] { RoutineEncrypt(work, free_list, &turn); }));
  }
  uint64_t seq = 0;
  TxBatch* b = nullptr;
  while (free_list.Recv(&b)) {
    auto r = tun_->Read(b->ptrs, b->sizes, kHeader);
    if (!r.ok()) {
      if (!closing_.load()) {
        Loge("Failed to read packet from TUN device: %v", r.error());
        // The TUN device is gone: the device goes with it.
        std::shared_ptr<Device> self = shared_from_this();
        GoDetached("wg-close", [self] { self->Close(); });
      }
      break;
    }
    if (!up_.load()) {
      free_list.Send(b);
      continue;
    }
    b->n = *r;
    b->seq = seq++;
    inflight_++;
    work.Send(b);
  }
  work.Close();
  for (auto& w : workers) w.Join();
  Logv("Routine: TUN reader - stopped");
}

int Device::EncryptWorkers() {
  static const int n = std::thread::hardware_concurrency() >= 4 ? 2 : 1;
  return n;
}

void Device::RoutineEncrypt(Chan<TxBatch*> work, Chan<TxBatch*> free_list, SendTurn* turn) {
  std::vector<std::span<uint8_t>> group_bufs;
  std::vector<size_t> group_sizes;
  std::vector<std::span<const uint8_t>> out;
  std::vector<std::pair<std::shared_ptr<Peer>, Peer::Prepared>> sends;
  group_bufs.reserve(kMaxBatch);
  group_sizes.reserve(kMaxBatch);
  out.reserve(kMaxBatch);
  TxBatch* b = nullptr;
  while (work.Recv(&b)) {
    out.clear();
    sends.clear();
    PrepareBatch(*b, group_bufs, group_sizes, out, sends);
    {
      MutexLock l(turn->mu);
      while (turn->next != b->seq) turn->cv.Wait(turn->mu);
    }
    for (auto& [peer, p] : sends) peer->FinishSend(p, std::span(out).subspan(p.out_begin, p.usable));
    sends.clear();
    {
      MutexLock l(turn->mu);
      turn->next++;
      turn->cv.SignalAll();
    }
    free_list.Send(b);
    inflight_--;
  }
}

void Device::PrepareBatch(TxBatch& b, std::vector<std::span<uint8_t>>& group_bufs, std::vector<size_t>& group_sizes,
                          std::vector<std::span<const uint8_t>>& out,
                          std::vector<std::pair<std::shared_ptr<Peer>, Peer::Prepared>>& sends) {
  auto snap = allowed_ips_.Load();
  PeerByPacketFunc by_packet;
  {
    MutexLock l(mu_);
    by_packet = peer_by_packet_;
  }
  std::shared_ptr<Peer> group_peer;
  auto flush = [&] {
    if (group_peer && !group_bufs.empty()) {
      Peer::Prepared p;
      if (group_peer->PrepareSend(group_bufs, group_sizes, out, &p)) sends.emplace_back(group_peer, std::move(p));
    }
    group_bufs.clear();
    group_sizes.clear();
  };
  for (size_t i = 0; i < b.n; i++) {
    uint8_t* pkt = b.ptrs[i] + kHeader;
    size_t size = b.sizes[i];
    if (size == 0) continue;
    int version = pkt[0] >> 4;
    std::shared_ptr<Peer> peer;
    if (by_packet) {
      netip::Addr src, dst;
      if (version == 4 && size >= 20) {
        src = netip::Addr::From4({pkt[12], pkt[13], pkt[14], pkt[15]});
        dst = netip::Addr::From4({pkt[16], pkt[17], pkt[18], pkt[19]});
      } else if (version == 6 && size >= 40) {
        std::array<uint8_t, 16> sa, da;
        std::memcpy(sa.data(), pkt + 8, 16);
        std::memcpy(da.data(), pkt + 24, 16);
        src = netip::Addr::From16(sa);
        dst = netip::Addr::From16(da);
      }
      if (dst.IsValid()) {
        if (auto k = by_packet(src, dst, std::span<const uint8_t>(pkt, size))) peer = PeerForKeyOrLookup(*k);
      }
    }
    if (!peer) {
      Peer* raw = nullptr;
      if (version == 4 && size >= 20) {
        raw = snap->Lookup4(pkt + 16);
      } else if (version == 6 && size >= 40) {
        raw = snap->Lookup16(pkt + 24);
      }
      if (raw) peer = raw->shared_from_this();
    }
    if (!peer || peer->removed_.load()) continue;
    if (peer != group_peer) {
      flush();
      group_peer = peer;
    }
    group_bufs.emplace_back(b.ptrs[i], kBufSize);
    group_sizes.push_back(size);
  }
  flush();
}

void Device::RoutineHandshake() {
  Logv("Routine: handshake worker - started");
  HandshakeMessage m;
  while (handshake_queue_.Recv(&m)) {
    bool under_load = UnderLoad();
    HandleHandshakeMessage(m, under_load);
    m.endpoint.reset();
    inflight_--;
  }
  Logv("Routine: handshake worker - stopped");
}

void Device::RoutineReceive() {
  Logv("Routine: receive incoming - started");
  size_t batch = std::clamp<size_t>(bind_->BatchSize(), 1, kMaxBatch);
  // Receiving runs here, decrypting on workers that hand their batches to the
  // TUN writer in the order they were received.
  Chan<RxBatch*> work(kPipelineDepth), writes(kPipelineDepth), free_list(kPipelineDepth);
  std::vector<std::unique_ptr<RxBatch>> batches;
  for (size_t i = 0; i < kPipelineDepth; i++) {
    batches.push_back(std::make_unique<RxBatch>(batch));
    free_list.Send(batches.back().get());
  }
  Task writer = Go("wg-tun-writer", [this, writes, free_list] {
    RxBatch* b = nullptr;
    while (writes.Recv(&b)) {
      auto r = tun_->Write(b->writes, kHeader);
      if (!r.ok() && !closing_.load()) Loge("Failed to write packets to TUN device: %v", r.error());
      b->writes.clear();
      free_list.Send(b);
      inflight_--;
    }
  });
  SendTurn turn;
  std::vector<Task> workers;
  for (int i = 0; i < EncryptWorkers(); i++) {
    workers.push_back(Go("wg-decrypt", [this, work, writes, free_list, &turn] {
      RxBatch* b = nullptr;
      while (work.Recv(&b)) {
        b->writes.clear();
        HandleTransportBatch(std::span<RecvPacket>(b->pkts.data(), b->n), b->transport, b->writes);
        for (size_t i = 0; i < b->n; i++) b->pkts[i].endpoint.reset();
        {
          MutexLock l(turn.mu);
          while (turn.next != b->seq) turn.cv.Wait(turn.mu);
        }
        bool write = !b->writes.empty();
        if (write) {
          writes.Send(b);
        } else {
          free_list.Send(b);
        }
        {
          MutexLock l(turn.mu);
          turn.next++;
          turn.cv.SignalAll();
        }
        if (!write) inflight_--;
      }
    }));
  }
  uint64_t seq = 0;
  RxBatch* b = nullptr;
  while (free_list.Recv(&b)) {
    auto& pkts = b->pkts;
    for (size_t i = 0; i < batch; i++) {
      pkts[i].data = b->storage[i].get();
      pkts[i].cap = kMaxMessageSize;
      pkts[i].size = 0;
    }
    auto r = bind_->Receive(pkts);
    if (!r.ok()) {
      free_list.Send(b);
      if (!up_.load() || closing_.load()) break;
      Loge("Failed to receive packet: %v", r.error());
      continue;
    }
    size_t n = *r;
    b->n = n;
    b->transport.clear();
    for (size_t i = 0; i < n; i++) {
      uint32_t type = MessageType(pkts[i].data, pkts[i].size);
      if (type == kMessageTransportType) {
        b->transport.push_back(i);
      } else if (type != 0) {
        HandshakeMessage m;
        std::memcpy(m.data.data(), pkts[i].data, pkts[i].size);
        m.size = pkts[i].size;
        m.endpoint = pkts[i].endpoint;
        inflight_++;
        if (!handshake_queue_.TrySend(std::move(m))) {
          inflight_--;
          Logv("Dropping handshake message: queue full");
        }
      }
    }
    if (b->transport.empty()) {
      for (size_t i = 0; i < n; i++) pkts[i].endpoint.reset();
      free_list.Send(b);
      continue;
    }
    b->seq = seq++;
    inflight_++;
    work.Send(b);
  }
  work.Close();
  for (auto& w : workers) w.Join();
  writes.Close();
  writer.Join();
  Logv("Routine: receive incoming - stopped");
}

void Device::HandleTransportBatch(std::span<RecvPacket> pkts, std::span<const size_t> idx,
                                  std::vector<std::span<uint8_t>>& writes) {
  struct PeerBatch {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> last_kp;
    EndpointPtr endpoint;
    uint64_t bytes = 0;
    bool data = false;
    bool confirmed = false;
  };
  thread_local std::vector<PeerBatch> peers;
  peers.clear();
  auto snap = allowed_ips_.Load();
  Time now = clock_->Now();
  uint32_t cached_index = 0;
  std::optional<IndexEntry> cached;
  for (size_t i : idx) {
    RecvPacket& p = pkts[i];
    uint8_t* d = p.data;
    uint32_t receiver = LoadLE32(d + 4);
    uint64_t counter = LoadLE64(d + 8);
    if (!cached || receiver != cached_index) {
      cached = LookupIndex(receiver);
      cached_index = receiver;
    }
    if (!cached || !cached->keypair) continue;
    Keypair* kp = cached->keypair.get();
    if (now.Sub(kp->created) >= kRejectAfterTime || counter >= kRejectAfterMessages) continue;
    size_t clen = p.size - kHeader;
    if (!AeadOpen(d + kHeader, kp->recv.data(), counter, Bytes(d + kHeader, clen), Bytes())) continue;
    {
      MutexLock l(kp->replay_mu);
      if (!kp->replay.ValidateCounter(counter, kRejectAfterMessages)) {
        counters_->transport_rx_dropped_replay.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
    }
    Peer* peer = cached->peer.get();
    PeerBatch* pb = nullptr;
    for (auto& b : peers) {
      if (b.peer.get() == peer) pb = &b;
    }
    if (!pb) {
      peers.push_back(PeerBatch{cached->peer});
      pb = &peers.back();
    }
    pb->bytes += p.size;
    pb->endpoint = p.endpoint;
    if (pb->last_kp != cached->keypair) {
      pb->last_kp = cached->keypair;
      if (peer->ReceivedWithKeypair(pb->last_kp)) pb->confirmed = true;
    }
    size_t plen = clen - kAeadTagSize;
    uint8_t* ip = d + kHeader;
    if (plen == 0) continue;  // keepalive
    Peer* owner = nullptr;
    if ((ip[0] >> 4) == 4 && plen >= 20) {
      size_t tot = LoadBE16(ip + 2);
      if (tot < 20 || tot > plen) continue;
      plen = tot;
      owner = snap->Lookup4(ip + 12);
    } else if ((ip[0] >> 4) == 6 && plen >= 40) {
      size_t tot = 40 + size_t(LoadBE16(ip + 4));
      if (tot > plen) continue;
      plen = tot;
      owner = snap->Lookup16(ip + 8);
    } else {
      continue;
    }
    if (owner != peer) {
      Logv("%v - Packet with disallowed source address", peer->String());
      continue;
    }
    pb->data = true;
    writes.emplace_back(d, kHeader + plen);
  }
  for (auto& b : peers) {
    Peer* p = b.peer.get();
    p->rx_bytes_.fetch_add(b.bytes, std::memory_order_relaxed);
    if (b.endpoint) {
      MutexLock l(p->kp_mu_);
      if (p->endpoint_ != b.endpoint) p->endpoint_ = b.endpoint;
    }
    p->TimersAnyAuthenticatedPacketReceived();
    if (b.data) p->TimersDataReceived();
    if (b.confirmed) {
      p->TimersHandshakeComplete();
      p->SetSessionState(kSessionEstablished);
      p->SendStagedPackets();
    }
    bool rekey = false;
    if (b.last_kp && b.last_kp->initiator &&
        now.Sub(b.last_kp->created) >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      MutexLock l(p->mu_);
      if (!p->sent_last_minute_handshake_) {
        p->sent_last_minute_handshake_ = true;
        rekey = true;
      }
    }
    if (rekey) p->SendHandshakeInitiation(false);
  }
  peers.clear();
}

void Device::HandleHandshakeMessage(HandshakeMessage& m, bool under_load) {
  std::span<uint8_t> msg(m.data.data(), m.size);
  uint32_t type = LoadLE32(msg.data());
  Time now = clock_->Now();
  if (type == kMessageCookieReplyType) {
    MessageCookieReply reply;
    std::memcpy(&reply, msg.data(), sizeof reply);
    auto e = LookupIndex(LoadLE32(reply.receiver));
    if (!e || !e->peer) return;
    if (!e->peer->cookie_gen_.ConsumeReply(reply, now)) {
      Logv("Could not decrypt invalid cookie response");
      return;
    }
    Logv("%v - Received cookie response", e->peer->String());
    return;
  }
  if (!cookie_checker_.CheckMac1(msg)) {
    Logv("Received packet with invalid mac1");
    return;
  }
  if (under_load && m.endpoint) {
    std::string src = m.endpoint->DstToBytes();
    auto src_bytes = AsBytes(src);
    if (!cookie_checker_.CheckMac2(msg, src_bytes, now)) {
      MessageCookieReply reply = cookie_checker_.CreateReply(msg, LoadLE32(msg.data() + 4), src_bytes, now);
      std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(&reply), sizeof reply);
      counters_->cookie_reply_tx_attempt.fetch_add(1, std::memory_order_relaxed);
      Logv("Sending cookie response for denied handshake message for %v", m.endpoint->DstToString());
      if (Error err = bind_->Send({&out, 1}, *m.endpoint)) Loge("Failed to send cookie reply: %v", err);
      return;
    }
  }
  if (type == kMessageInitiationType) {
    MessageInitiation init;
    std::memcpy(&init, msg.data(), sizeof init);
    auto c = DecryptInitiation(init, Identity());
    if (!c) {
      Logv("Received invalid initiation message from %v", m.endpoint ? m.endpoint->DstToString() : "");
      return;
    }
    std::shared_ptr<Peer> peer = PeerForKeyOrLookup(c->remote_static);
    if (!peer) {
      Logv("Received handshake initiation from unknown peer %v", PeerKeyString(c->remote_static));
      return;
    }
    MessageResponse resp;
    {
      MutexLock l(peer->mu_);
      if (!AcceptInitiation(peer->handshake_, *c, now)) {
        Logv("%v - Dropping replayed or too frequent handshake initiation", peer->String());
        return;
      }
      // Our own initiation in flight loses to theirs.
      if (peer->handshake_.local_index) ReleaseIndex(peer->handshake_.local_index);
      peer->handshake_.local_index = 0;
    }
    Logv("%v - Received handshake initiation", peer->String());
    peer->rx_bytes_.fetch_add(m.size, std::memory_order_relaxed);
    if (m.endpoint) peer->SetEndpoint(m.endpoint);
    std::optional<SessionKeys> keys;
    {
      MutexLock l(peer->mu_);
      uint32_t index = RegisterIndex({peer, nullptr});
      if (!CreateResponse(peer->handshake_, index, &resp)) {
        ReleaseIndex(index);
        peer->handshake_.Clear();
        Loge("%v - Failed to create response message", peer->String());
        return;
      }
      peer->cookie_gen_.AddMacs(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&resp), sizeof resp), now);
      keys = DeriveSessionKeys(peer->handshake_);
      peer->DelTimerLocked(Peer::kSendKeepalive);
    }
    if (!keys) return;
    peer->InstallSession(*keys);
    peer->TimersSessionDerived();
    {
      MutexLock l(peer->mu_);
      peer->priority_pending_ = true;
    }
    counters_->response_tx_attempt.fetch_add(1, std::memory_order_relaxed);
    counters_->handshake_responder_completed.fetch_add(1, std::memory_order_relaxed);
    if (peer->session_state_.load() != kSessionEstablished) peer->SetSessionState(kSessionHandshake);
    EndpointPtr ep = peer->endpoint();
    if (!ep) return;
    Logv("%v - Sending handshake response", peer->String());
    std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(&resp), sizeof resp);
    peer->SendBuffers({&out, 1}, ep);
    return;
  }
  if (type == kMessageResponseType) {
    MessageResponse resp;
    std::memcpy(&resp, msg.data(), sizeof resp);
    uint32_t receiver = LoadLE32(resp.receiver);
    auto e = LookupIndex(receiver);
    if (!e || !e->peer || e->keypair) return;
    std::shared_ptr<Peer> peer = e->peer;
    std::optional<SessionKeys> keys;
    {
      MutexLock l(peer->mu_);
      if (peer->handshake_.local_index != receiver ||
          !ConsumeResponse(peer->handshake_, Identity(), resp)) {
        Logv("Received invalid response message from %v", m.endpoint ? m.endpoint->DstToString() : "");
        return;
      }
      keys = DeriveSessionKeys(peer->handshake_);
      peer->priority_pending_ = true;
    }
    if (!keys) return;
    Logv("%v - Received handshake response", peer->String());
    peer->rx_bytes_.fetch_add(m.size, std::memory_order_relaxed);
    if (m.endpoint) peer->SetEndpoint(m.endpoint);
    peer->InstallSession(*keys);
    peer->TimersSessionDerived();
    peer->TimersHandshakeComplete();
    peer->TimersAnyAuthenticatedPacketReceived();
    counters_->handshake_initiator_completed.fetch_add(1, std::memory_order_relaxed);
    peer->SetSessionState(kSessionEstablished);
    peer->SendKeepalive();
    return;
  }
}

}  // namespace halvern::wireguard
