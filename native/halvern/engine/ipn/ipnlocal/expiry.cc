#include "ipn/ipnlocal/expiry.h"

#include "control/controlclient/settings.h"
#include "types/key/node.h"

namespace halvern::ipnlocal {
namespace {

constexpr Duration kMaxIgnoredSkew = kMinute;
constexpr Duration kSkewedRetry = 30 * kSecond;

std::string rfc3339(const Time& t) { return Time::Unix(t.Unix(), 0).UTC().FormatRFC3339Nano(); }

}  // namespace

Time flagExpiredPeersEpoch() { return Time::Unix(1673373066, 0); }

std::shared_ptr<expiryManager> expiryManager::New(logger::Logf logf, const std::shared_ptr<eventbus::Bus>& bus,
                                                  std::shared_ptr<qvtime::Clock> clock) {
  if (!clock) clock = std::make_shared<qvtime::StdClock>();
  std::shared_ptr<expiryManager> em(new expiryManager(std::move(logf), std::move(clock)));
  em->eventClient_ = bus->Client("ipnlocal.expiryManager");
  eventbus::SubscribeFunc<controlclient::ControlTime>(
      em->eventClient_, [w = std::weak_ptr<expiryManager>(em)](const controlclient::ControlTime& t) {
        if (auto m = w.lock()) m->onControlTime(t.Value);
      });
  return em;
}

expiryManager::~expiryManager() { close(); }

void expiryManager::close() {
  if (eventClient_) eventClient_->Close();
}

void expiryManager::onControlTime(Time server) {
  const Duration delta = server.Sub(clock_->Now());
  if (delta <= kMaxIgnoredSkew && delta >= -kMaxIgnoredSkew) {
    clockDelta_.store(0);
    return;
  }
  logf_("[v1] netmap: flagExpiredPeers: setting clock delta to %v", delta);
  clockDelta_.store(delta.count());
}

void expiryManager::flagExpiredPeers(netmap::NetworkMap& nm, Time local_now) {
  const Time now = local_now.Add(clockDelta());
  if (now.Before(flagExpiredPeersEpoch())) {
    logf_("netmap: flagExpiredPeers: [unexpected] delta-adjusted current time is before hardcoded epoch; skipping");
    return;
  }
  if (!nm.Peers) return;
  for (corvcfg::NodeView& peer : *nm.Peers) {
    if (!peer.Valid()) continue;
    if (peer->KeyExpiry.IsZero() || peer->KeyExpiry.After(now)) {
      previouslyExpired_.erase(peer->StableID);
      continue;
    }
    if (peer->Expired) continue;
    if (previouslyExpired_.insert(peer->StableID).second) {
      logf_("[v1] netmap: flagExpiredPeers: clearing expired peer %v", peer->StableID);
    }
    // Views share their record with earlier maps, so the change goes into a
    // clone.
    corvcfg::Node n = *peer;
    n.Expired = true;
    n.Endpoints = std::nullopt;
    n.HomeZUZU = corvcfg::ZUZURegionID(0);
    n.Key = key::NodePublicWithBadOldPrefix(n.Key);
    peer = corvcfg::NodeView(std::move(n));
  }
}

Time expiryManager::nextPeerExpiry(const netmap::NetworkMap* nm, Time local_now) {
  if (nm == nullptr) return Time();
  const Time now = local_now.Add(clockDelta());
  if (now.Before(flagExpiredPeersEpoch())) {
    logf_("netmap: nextPeerExpiry: [unexpected] delta-adjusted current time is before hardcoded epoch; skipping");
    return Time();
  }
  Time next;
  if (nm->Peers) {
    for (const corvcfg::NodeView& peer : *nm->Peers) {
      if (!peer.Valid() || peer->KeyExpiry.IsZero() || peer->Expired || peer->KeyExpiry.Before(now)) continue;
      if (next.IsZero() || peer->KeyExpiry.Before(next)) next = peer->KeyExpiry;
    }
  }
  if (nm->SelfNode.Valid()) {
    const Time self = nm->SelfNode->KeyExpiry;
    if (!self.IsZero() && !self.Before(now) && (next.IsZero() || self.Before(next))) next = self;
  }
  if (next.IsZero() || !next.Before(local_now)) return next;
  logf_("netmap: nextPeerExpiry: skipping nextExpiry %q before local time %q due to clock skew", rfc3339(next),
        rfc3339(local_now));
  return local_now.Add(kSkewedRetry);
}

}  // namespace halvern::ipnlocal
