// The desk host's viewer list (polled and pushed), the kick that ends a
// viewer's session and refuses its device for a minute, and the lease that
// keeps this bridge's host stopped while another component hosts.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_host.h"
#include "types/wire/record.h"

namespace halvern::bridge {

// One connected viewer.
struct DeskViewerInfo {
  // The number the kick takes. Sessions are keyed by an unsigned 32-bit number, and it is cast to
  // signed here and back again in `DeskStreamKick`.
  int32_t sessionId = 0;
  std::string name;
  // May be empty; the kick then goes by `name` instead.
  std::string stableId;
  int64_t connectedAt = 0;  // Unix milliseconds; 0 when unknown
  bool viewOnly = false;
};
// The wire fields are listed apart from the struct, so a new member needs an entry here as well if
// it is to be sent.
constexpr auto kDeskViewerInfoFields =
    wire::Fields(HV_WIRE_FIELD(DeskViewerInfo, sessionId), HV_WIRE_FIELD(DeskViewerInfo, name),
                 HV_WIRE_FIELD(DeskViewerInfo, stableId), HV_WIRE_FIELD(DeskViewerInfo, connectedAt),
                 HV_WIRE_FIELD(DeskViewerInfo, viewOnly));
HV_WIRE_DEFINE(DeskViewerInfo, kDeskViewerInfoFields)

constexpr Duration kDeskKickBlock = std::chrono::minutes(1);
// Bounds how long a kick can be held up by a viewer that no longer reads its control connection.
constexpr Duration kDeskKickByeTimeout = std::chrono::seconds(2);
// Both ends are allowed: 1 and 60 pass, 0 and 61 are refused.
constexpr int64_t kDeskLeaseMinSec = 1;
constexpr int64_t kDeskLeaseMaxSec = 60;

// What the listener receives.
struct deskViewersDoc {
  std::string type = "deskViewers";
  std::vector<DeskViewerInfo> viewers;
};

// DeskStreamViewers' answer.
struct deskViewersJSON {
  // Tells a stopped host from a running one without viewers; the list is empty in both cases.
  bool ok = true;
  bool running = false;
  std::vector<DeskViewerInfo> viewers;
};

// The defaults describe success. Failures are written as literal JSON in `DeskStreamKick`, so `ok`
// is never set to false on this type.
struct deskKickJSON {
  bool ok = true;
  int64_t blockedUntil = 0;
};

struct deskLeaseJSON {
  bool ok = true;
  bool standby = true;
};

constexpr auto kDeskViewersDocFields =
    wire::Fields(HV_WIRE_FIELD(deskViewersDoc, type), HV_WIRE_FIELD(deskViewersDoc, viewers));
HV_WIRE_DEFINE(deskViewersDoc, kDeskViewersDocFields)
constexpr auto kDeskViewersJSONFields = wire::Fields(
    HV_WIRE_FIELD(deskViewersJSON, ok), HV_WIRE_FIELD(deskViewersJSON, running), HV_WIRE_FIELD(deskViewersJSON, viewers));
HV_WIRE_DEFINE(deskViewersJSON, kDeskViewersJSONFields)
constexpr auto kDeskKickJSONFields =
    wire::Fields(HV_WIRE_FIELD(deskKickJSON, ok), HV_WIRE_FIELD(deskKickJSON, blockedUntil));
HV_WIRE_DEFINE(deskKickJSON, kDeskKickJSONFields)
constexpr auto kDeskLeaseJSONFields = wire::Fields(HV_WIRE_FIELD(deskLeaseJSON, ok), HV_WIRE_FIELD(deskLeaseJSON, standby));
HV_WIRE_DEFINE(deskLeaseJSON, kDeskLeaseJSONFields)

namespace {

// By session number, as the map keeps them.
std::vector<DeskViewerInfo> DeskViewersLocked(deskStreamHost& h) HV_REQUIRES(h.mu) {
  // The caller holds `h.mu` because sessions come and go on other threads. The strings are copied,
  // so the result can be used after the lock is released.
  std::vector<DeskViewerInfo> out;
  for (const auto& [id, s] : h.sessions) {
    out.push_back(DeskViewerInfo{.sessionId = static_cast<int32_t>(id),
                                 .name = s->peer.name,
                                 .stableId = s->peer.stable_id,
                                 .connectedAt = s->startedAt.IsZero() ? 0 : s->startedAt.UnixMilli(),
                                 .viewOnly = s->view_only.load()});
  }
  return out;
}

}  // namespace

// ---- viewer list ----

void Bridge::emitDeskViewers(deskStreamHost& h) {
  // The two mutexes are taken one after the other, never nested: `h.mu` to build the document,
  // then `mu_` to copy the listener. The listener is called with neither held, so it may call back
  // into the bridge. If marshalling fails the document stays empty and nothing is delivered.
  std::string doc;
  {
    MutexLock l(h.mu);
    doc = wire::Marshal(deskViewersDoc{.viewers = DeskViewersLocked(h)}).value_or("");
  }
  std::shared_ptr<DeskViewersListener> listener;
  {
    MutexLock l(mu_);
    listener = desk_viewers_listener_;
  }
  if (listener && !doc.empty()) listener->OnDeskViewers(doc);
}

std::string Bridge::DeskStreamViewers() {
  // The shared pointer is copied under `mu_` and used after it is released, so the host object
  // stays alive even if it is stopped in the meantime.
  std::shared_ptr<deskStreamHost> h;
  {
    MutexLock l(mu_);
    h = desk_stream_;
  }
  deskViewersJSON out;
  if (h) {
    out.running = true;
    MutexLock l(h->mu);
    out.viewers = DeskViewersLocked(*h);
  }
  return wire::Marshal(out).value_or("{}");
}

void Bridge::EmitCurrentDeskViewers() {
  std::shared_ptr<deskStreamHost> h;
  {
    MutexLock l(mu_);
    h = desk_stream_;
  }
  // Without a host nothing is pushed, not even an empty list; `DeskStreamViewers` does answer in
  // that case.
  if (h) emitDeskViewers(*h);
}

// ---- kick ----

std::string Bridge::DeskStreamKick(int32_t session) {
  std::shared_ptr<deskStreamHost> h;
  {
    MutexLock l(mu_);
    h = desk_stream_;
  }
  if (!h) return R"({"ok":false,"error":"host is not running"})";
  std::shared_ptr<deskSession> s;
  std::string identity;
  {
    MutexLock l(h->mu);
    auto it = h->sessions.find(static_cast<uint32_t>(session));
    if (it != h->sessions.end()) {
      s = it->second;
      // The stable id is preferred and the name is the fallback. With neither there is nothing to
      // block, so the kick is refused below and the session goes on.
      identity = s->peer.stable_id.empty() ? s->peer.name : s->peer.stable_id;
      // Recorded under the same lock as the lookup and before the goodbye and the close, so a
      // viewer that reconnects the moment it is told finds the block already in place.
      if (!identity.empty()) h->kickBlocked[identity] = clock_->Now().Add(kDeskKickBlock);
    }
  }
  if (!s) return R"({"ok":false,"error":"session not found"})";
  if (identity.empty()) return R"({"ok":false,"error":"session has no peer identity"})";
  (void)s->ctl->WriteTimed(DeskByeLine("kicked"), kDeskKickByeTimeout);
  userLogf("deskstream: host kicked session %d (%s); reconnects blocked for %s", s->id, identity,
           FormatDuration(kDeskKickBlock));
  // Runs whether or not the goodbye could be written, so an unresponsive viewer is closed too.
  closeDeskSession(h, s);
  return wire::Marshal(deskKickJSON{.blockedUntil = clock_->Now().Add(kDeskKickBlock).UnixMilli()}).value_or("{}");
}

bool Bridge::deskPeerKickBlocked(deskStreamHost& h, const DeskPeer& peer) {
  const Time now = clock_->Now();
  MutexLock l(h.mu);
  // Expired blocks are cleared on each check, which keeps the map small without a timer. An entry
  // that ends exactly now is removed: a block set at second 0 still refuses at 59.999 and no
  // longer at 60.
  std::erase_if(h.kickBlocked, [&](const auto& kv) { return !kv.second.After(now); });
  // Both keys are tried because a kick stores only one of them, whichever the session had. Empty
  // values are skipped.
  return (!peer.stable_id.empty() && h.kickBlocked.contains(peer.stable_id)) ||
         (!peer.name.empty() && h.kickBlocked.contains(peer.name));
}

// ---- lease ----

Result<std::string> Bridge::DeskHostLease(bool wanted, int64_t ttl_sec) {
  // Checked before any state changes, so a refused call leaves a running lease and its timer
  // untouched. Values are refused, not clamped.
  if (ttl_sec < kDeskLeaseMinSec || ttl_sec > kDeskLeaseMaxSec) {
    return Errorf("desk lease: ttlSec %d out of range [%d,%d]", ttl_sec, kDeskLeaseMinSec, kDeskLeaseMaxSec);
  }
  const Duration ttl = std::chrono::seconds(ttl_sec);
  std::shared_ptr<deskStreamHost> h;
  {
    // The lease fields and the timer change under one lock, so an expiry running at the same time
    // sees either the old lease or the whole new one.
    MutexLock l(mu_);
    h = desk_stream_;
    desk_lease_active_ = true;
    desk_lease_wanted_ = wanted;
    desk_lease_expires_ = clock_->Now().Add(ttl);
    if (desk_lease_timer_) {
      // A renewal moves the existing timer instead of adding another.
      desk_lease_timer_->Reset(ttl);
    } else {
      // The expiry arms the host, which waits on tasks: it runs on a task of
      // its own, holding the bridge only while it runs.
      std::weak_ptr<Bridge> weak = weak_from_this();
      desk_lease_timer_ = clock_->AfterFunc(ttl, [weak] {
        (void)TryGoDetached("desk-lease", [weak] {
          // If the bridge is gone by then, the expiry does nothing.
          if (auto b = weak.lock()) b->deskLeaseExpire();
        });
      });
    }
  }
  backendLogf("deskstream: desk-host lease from UI (wanted=%v ttl=%ds) — standing by", wanted, ttl_sec);
  // Called after `mu_` is released and after the lease is recorded. The host stops whatever
  // `wanted` says.
  if (h) stopDeskHost(h);
  return wire::Marshal(deskLeaseJSON{}).value_or("{}");
}

void Bridge::deskLeaseExpire() {
  {
    MutexLock l(mu_);
    if (!desk_lease_active_) return;
    const Time now = clock_->Now();
    // An expiry already under way can meet a renewal. Say a 10 s lease is renewed at 9.9 s, moving
    // the end to 19.9: an expiry arriving at 10 finds 9.9 s left, sets the timer for that and
    // leaves the lease alone.
    if (now.Before(desk_lease_expires_)) {
      desk_lease_timer_->Reset(desk_lease_expires_.Sub(now));
      return;
    }
    desk_lease_active_ = false;
    desk_lease_wanted_ = false;
  }
  backendLogf("deskstream: UI desk-host lease expired — re-arming fallback host");
  // Called without `mu_`, since arming waits on other tasks, and only after the lease is marked
  // inactive.
  armDeskHostIfWanted();
}

}  // namespace halvern::bridge
