/*
 * Merges the endpoints of one discovery run with those remembered per IP address, all under one
 * lock. Update renews what was found again, drops what expired or was renumbered, adds what is
 * new, and then appends the remembered rest to the run's own list. Between these steps each vector
 * is a valid heap and none is empty.
 */
#include "wgengine/magicsock/endpoint_tracker.h"

#include <algorithm>
#include <set>

namespace halvern::magicsock {
namespace {

// The type is part of the identity: one address found both locally and by STUN makes two entries.
bool SameEndpoint(const corvcfg::Endpoint& a, const corvcfg::Endpoint& b) {
  return a.Addr == b.Addr && a.Type == b.Type;
}

// std::*_heap build a max-heap: "later" first makes the earliest the top.
struct ExpiresLater {
  template <typename E>
  bool operator()(const E& a, const E& b) const {
    // With deadlines 100 and 400, the entry at 400 ranks lower, so 100 comes to the front.
    return b.until.Before(a.until);
  }
};

bool FromStun(const corvcfg::Endpoint& e) {
  return e.Type == corvcfg::EndpointSTUN || e.Type == corvcfg::EndpointSTUN4LocalPort;
}

}  // namespace

std::vector<corvcfg::Endpoint> EndpointTracker::Update(Time now, std::vector<corvcfg::Endpoint> eps) {
  std::set<netip::AddrPort> seen;
  for (const auto& e : eps) seen.insert(e.Addr);
  MutexLock l(mu_);
  const Time until = now.Add(kEndpointTrackerLifetime);
  ExtendLocked(eps, until);
  RemoveExpiredLocked(now);
  RemoveRenumberedLocked(eps);
  AddLocked(eps, until);
  for (const auto& [ip, heap] : endpoints_) {
    for (const Entry& e : heap) {
      // `seen` ignores the type, so an address the run found under another type is not listed
      // twice.
      if (seen.count(e.endpoint.Addr) || now.After(e.until)) continue;
      eps.push_back(e.endpoint);
    }
  }
  return eps;
}

void EndpointTracker::ExtendLocked(const std::vector<corvcfg::Endpoint>& eps, Time until) {
  for (const auto& ep : eps) {
    auto it = endpoints_.find(ep.Addr.addr());
    if (it == endpoints_.end()) continue;
    for (Entry& e : it->second) {
      if (SameEndpoint(e.endpoint, ep)) e.until = until;
    }
    // Deadlines changed in place break the heap order, and the pops rely on the front being the
    // earliest.
    std::make_heap(it->second.begin(), it->second.end(), ExpiresLater());
  }
}

void EndpointTracker::RemoveExpiredLocked(Time now) {
  for (auto it = endpoints_.begin(); it != endpoints_.end();) {
    Heap& h = it->second;
    // The front expires first, so the loop can stop at the first live entry. An entry exactly at
    // its deadline stays.
    while (!h.empty() && now.After(h.front().until)) {
      std::pop_heap(h.begin(), h.end(), ExpiresLater());
      h.pop_back();
    }
    it = h.empty() ? endpoints_.erase(it) : std::next(it);
  }
}

void EndpointTracker::AddLocked(const std::vector<corvcfg::Endpoint>& eps, Time until) {
  for (const auto& ep : eps) {
    Heap& h = endpoints_[ep.Addr.addr()];
    const bool known = std::any_of(h.begin(), h.end(), [&](const Entry& e) { return SameEndpoint(e.endpoint, ep); });
    if (!known) {
      h.push_back(Entry{ep, until});
      std::push_heap(h.begin(), h.end(), ExpiresLater());
    }
    // An endpoint of this run evicted here is still returned, because Update starts from `eps`
    // itself.
    while (h.size() > kEndpointTrackerMaxPerAddr) {
      std::pop_heap(h.begin(), h.end(), ExpiresLater());
      h.pop_back();
    }
  }
}

void EndpointTracker::RemoveRenumberedLocked(const std::vector<corvcfg::Endpoint>& eps) {
  std::set<netip::Addr> answered;
  bool v4 = false, v6 = false;
  for (const auto& e : eps) {
    if (!FromStun(e)) continue;
    answered.insert(e.Addr.addr());
    (e.Addr.addr().Is4() ? v4 : v6) = true;
  }
  for (auto it = endpoints_.begin(); it != endpoints_.end();) {
    const netip::Addr& ip = it->first;
    if (answered.count(ip) || !(ip.Is4() ? v4 : v6)) {
      ++it;
      continue;
    }
    Heap& h = it->second;
    std::erase_if(h, [](const Entry& e) { return FromStun(e.endpoint); });
    std::make_heap(h.begin(), h.end(), ExpiresLater());
    it = h.empty() ? endpoints_.erase(it) : std::next(it);
  }
}

}  // namespace halvern::magicsock
