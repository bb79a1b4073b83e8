/*
 * Keeps a peer's settings and rotates its transport sessions through three slots: previous,
 * current and next. A session derived as initiator becomes current at once, while one derived as
 * responder waits in next until ReceivedWithKeypair promotes it. SendingKeypair hands out only the
 * current one. Handshake state is guarded by mu_, the slots and endpoint by kp_mu_. Local indices
 * pushed out of a slot are collected under the lock and released to the device after it is
 * dropped.
 */
#include "platform/wireguard/peer.h"

#include <sodium.h>

#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"

namespace halvern::wireguard {

std::string PeerKeyString(const Key& k) {
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string s(b64);
  // A 32-byte key encodes to 44 characters, the last being '=' padding, so offset 39 picks the
  // final four meaningful ones.
  return "peer(" + s.substr(0, 4) + "\u2026" + s.substr(39, 4) + ")";
}

Keypair::~Keypair() {
  SecureZero(send.data(), kKeySize);
  SecureZero(recv.data(), kKeySize);
}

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
  auto dev = weak_dev_.lock();
  if (!dev) return;
  // Removal marks the peer under mu_ before it clears the peer's routes, so a
  // removed peer never gets them back.
  MutexLock l(mu_);
  if (removed_.load()) return;
  dev->allowed_ips_.Set(shared_from_this(), prefixes);
}

std::vector<netip::Prefix> Peer::AllowedIPs() const {
  auto dev = weak_dev_.lock();
  if (!dev) return {};
  return dev->allowed_ips_.PrefixesOf(const_cast<Peer*>(this));
}

void Peer::SetEndpoint(EndpointPtr ep) {
  MutexLock l(kp_mu_);
  endpoint_ = std::move(ep);
}

void Peer::ReceivedFrom(const EndpointPtr& ep) {
  if (ep->PeerAware()) {
    ep->FromPeer(public_key_);
    return;
  }
  SetEndpoint(ep);
}

EndpointPtr Peer::endpoint() const {
  MutexLock l(kp_mu_);
  return endpoint_;
}

void Peer::SetSessionState(int state) {
  // The atomic exchange lets only a real change through, so repeating a state does not call back
  // again.
  if (session_state_.exchange(state) == state) return;
  SessionStateFunc fn;
  {
    MutexLock l(dev_->mu_);
    // Copied under the device's lock but called after it is released, so the callback does not run
    // with that lock held.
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
      // With slots A, B, C (previous, current, next) and a new D, A and B are released, leaving C
      // as previous and D as current. With next empty, only A goes and B becomes previous.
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
      // Current stays in use for sending; only an unconfirmed older next is displaced.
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
    // Checked under the lock, so of several tasks reporting the same keypair just one promotes it;
    // the others get false.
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
  // A spent counter makes SendingKeypair return null, while the keypairs stay in their slots with
  // their receive keys intact.
  if (current_) current_->send_nonce.store(kRejectAfterMessages);
  if (next_) next_->send_nonce.store(kRejectAfterMessages);
}

void Peer::ZeroAndFlushAll() {
  std::vector<uint32_t> release;
  {
    MutexLock l(mu_);
    // The index must be read before Clear, along with the state that tells whether the handshake
    // still holds it.
    if (handshake_.local_index && handshake_.state != HandshakeState::kZeroed) release.push_back(handshake_.local_index);
    handshake_.Clear();
    staged_.clear();
    priority_pending_ = false;
  }
  {
    MutexLock l(kp_mu_);
    for (auto* kp : {&previous_, &current_, &next_}) {
      // Dropping a slot wipes its keys only once the last reference goes; a sender still holding
      // the keypair keeps it alive.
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
  // Age and message count each end a session's use for sending, even though it remains in
  // current_.
  if (dev_->clock_->Now().Sub(current_->created) >= kRejectAfterTime) return nullptr;
  if (current_->send_nonce.load(std::memory_order_relaxed) >= kRejectAfterMessages) return nullptr;
  return current_;
}

void Peer::SetSendNonceForTesting(uint64_t n) {
  MutexLock l(kp_mu_);
  if (current_) current_->send_nonce.store(n);
}

bool Peer::HasCurrentKeypairForTesting() const {
  MutexLock l(kp_mu_);
  return current_ != nullptr;
}

}  // namespace halvern::wireguard
