/*
 * Keeps in queued_ how many shared lane messages each source holds: TryPush reserves a place, and
 * Pop or PopShared returns it through Release. The own lane is bounded by its capacity alone.
 */
#include "platform/wireguard/handshake_queue.h"

#include <algorithm>

namespace halvern::wireguard {

// A capacity of 1024 gives a share of 64; one of 8 gives 1.
HandshakeQueue::HandshakeQueue(size_t capacity)
    : share_(std::max<size_t>(1, capacity / 16)), ch_(capacity), own_(share_) {}

HandshakeQueue::Push HandshakeQueue::TryPush(HandshakeMessage m) {
  if (m.own_response) return own_.TrySend(std::move(m)) ? Push::kQueued : Push::kFull;
  SourceKey source = m.source;
  {
    MutexLock l(mu_);
    size_t& n = queued_[source];
    if (n >= share_) return Push::kSourceShareUsed;
    // Reserved before the send, so a worker popping at once finds a count to release.
    n++;
  }
  if (ch_.TrySend(std::move(m))) return Push::kQueued;
  MutexLock l(mu_);
  Release(source);
  return Push::kFull;
}

HandshakeQueue::Push HandshakeQueue::Probe(const SourceKey& source, bool own_response) {
  if (own_response) return own_.Len() < own_.Cap() ? Push::kQueued : Push::kFull;
  {
    MutexLock l(mu_);
    auto it = queued_.find(source);
    if (it != queued_.end() && it->second >= share_) return Push::kSourceShareUsed;
  }
  return ch_.Len() < ch_.Cap() ? Push::kQueued : Push::kFull;
}

bool HandshakeQueue::Pop(HandshakeMessage* m) {
  bool ok = false;
  // Select may pick either ready lane, so the own lane is tried first.
  if (own_.TryRecv(m, &ok) && ok) return true;
  if (Select(Recv(own_, m, &ok), Recv(ch_, m, &ok)) == 0) {
    return ok || PopShared(m);  // the own lane closed: the shared one is left
  }
  if (!ok) return own_.Recv(m);  // the shared lane closed and drained
  MutexLock l(mu_);
  Release(m->source);
  return true;
}

bool HandshakeQueue::PopShared(HandshakeMessage* m) {
  if (!ch_.Recv(m)) return false;
  MutexLock l(mu_);
  Release(m->source);
  return true;
}

void HandshakeQueue::Release(const SourceKey& source) {
  auto it = queued_.find(source);
  // Erasing at zero keeps the map from growing with every source seen.
  if (it != queued_.end() && --it->second == 0) queued_.erase(it);
}

}  // namespace halvern::wireguard
