/*
 * Holds a peer's server-given and in-band disco keys in one record and decides which is in use.
 * Each change loads the record, builds a successor outside the lock and installs it through Swap,
 * starting over if another change came first. The update methods replace their own key and carry
 * the other across; CheckAndUpdate switches to whichever key the peer signs with.
 */
#include "wgengine/magicsock/disco_keys.h"

namespace halvern::magicsock {
namespace {

// Both keys zero: no record at all.
EndpointDiscoPtr Publish(EndpointDisco d) {
  if (d.control_key.IsZero() && d.qvmp_key.IsZero()) return nullptr;
  return std::make_shared<const EndpointDisco>(std::move(d));
}

}  // namespace

EndpointDiscoPtr DiscoKeys::Load() const {
  MutexLock l(mu_);
  return disco_;
}

bool DiscoKeys::Swap(const EndpointDiscoPtr& prev, EndpointDiscoPtr next, const char* reason) {
  {
    MutexLock l(mu_);
    // Comparing pointers is enough: the caller still holds prev, so a newer record cannot reuse
    // its address.
    if (disco_ != prev) return false;
    disco_ = next;
  }
  // Logged after mu_ is released, so a log function that reads these keys does not deadlock.
  LogChange(prev, next, reason);
  return true;
}

void DiscoKeys::LogChange(const EndpointDiscoPtr& prev, const EndpointDiscoPtr& next, const char* reason) const {
  key::DiscoPublic zero;
  logf_("[v1] magicsock: disco: node %s changed key from %s to %s, qvmpActive=%t -> %t, reason=%s", node_,
        (prev ? prev->Key() : zero).String(), (next ? next->Key() : zero).String(), prev && prev->qvmp_active,
        next && next->qvmp_active, reason);
}

bool DiscoKeys::UpdateControl(const key::DiscoPublic& k) {
  for (;;) {
    EndpointDiscoPtr cur = Load();
    if (!cur && k.IsZero()) return false;
    if (cur && cur->control_key == k && !cur->qvmp_active && !k.IsZero()) return false;
    EndpointDisco next;
    if (cur) {
      next.qvmp_key = cur->qvmp_key;
      next.qvmp_short = cur->qvmp_short;
      next.qvmp_active = cur->qvmp_active;
    }
    // With no server key the in-band one must be in use; if that is zero too, Publish turns the
    // result into null.
    if (k.IsZero()) {
      next.qvmp_active = true;
    } else {
      next.control_key = k;
      next.control_short = k.ShortString();
    }
    if (Swap(cur, Publish(std::move(next)), "controlClientUpdate")) return true;
  }
}

bool DiscoKeys::UpdateQVMP(const key::DiscoPublic& k) {
  for (;;) {
    EndpointDiscoPtr cur = Load();
    if (!cur && k.IsZero()) return false;
    if (cur && cur->qvmp_key == k && cur->qvmp_active && !k.IsZero()) return false;
    EndpointDisco next;
    if (cur) {
      next.control_key = cur->control_key;
      next.control_short = cur->control_short;
    }
    // A zero k leaves the in-band fields empty, so Key() falls back to the server's key.
    next.qvmp_active = !k.IsZero();
    if (!k.IsZero()) {
      next.qvmp_key = k;
      next.qvmp_short = k.ShortString();
    }
    if (Swap(cur, Publish(std::move(next)), "qvmpUpdate")) return true;
  }
}

std::pair<EndpointDiscoPtr, bool> DiscoKeys::CheckAndUpdate(const key::DiscoPublic& k, bool* switched) {
  *switched = false;
  for (;;) {
    EndpointDiscoPtr cur = Load();
    if (!cur) return {nullptr, false};
    if (!cur->Key().IsZero() && cur->Key() == k) return {cur, true};
    const key::DiscoPublic& inactive = cur->qvmp_active ? cur->control_key : cur->qvmp_key;
    if (inactive.IsZero() || inactive != k) return {cur, false};
    EndpointDisco next = *cur;
    next.qvmp_active = !cur->qvmp_active;
    auto published = std::make_shared<const EndpointDisco>(std::move(next));
    // On a conflict k is judged again, since the other change may have replaced or activated it.
    if (Swap(cur, published, "keySeen")) {
      *switched = true;
      return {published, true};
    }
  }
}

}  // namespace halvern::magicsock
