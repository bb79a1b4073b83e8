/*
 * Keeps one published device list current by leading status events, a repeating quiet timer and
 * one-shot retries into a single refresh path. That path asks the engine first, then the service,
 * and hands both answers to Apply or the service's error to Fail. Apply merges them and swaps the
 * list in, while Fail chooses between signing out, waiting and retrying. Shared flags hold
 * requests back: loading_ during a visible refresh, quietInFlight_ during a poll, authStopped_
 * after a 401.
 */
#include "app/ui/devices/peers_feed.h"

#include <string>
#include <utility>
#include <vector>

#include "app/services/api_error.h"
#include "app/util/hostnames.h"

namespace velmora::devices {
namespace {

using halvern::Result;
using util::Pending;
using util::Unit;

}  // namespace

PeersFeed::PeersFeed(PeersFeedDeps deps, QObject* parent) : QObject(parent), d_(std::move(deps)) {
  lastExitNodeID_ = d_.connection.effectiveExitNodeID();
  statusListener_ = d_.connection.AddListener([this] { OnStatus(); });
  signedInListener_ = d_.service.onSignedIn([this] {
    // A sign-in that follows no 401 changes nothing here, because the poll was never stopped for
    // it.
    if (!authStopped_) return;
    authStopped_ = false;
    retryAttempt_ = 0;
    armPoll();
    refresh();
  });
  maybeRefresh(true);
  armPoll();
}

PeersFeed::~PeersFeed() {
  d_.connection.RemoveListener(statusListener_);
  d_.service.removeSignedIn(signedInListener_);
  CancelTimer(pollTimer_);
  CancelTimer(retryTimer_);
}

SelfIdentity PeersFeed::selfIdentity() const {
  const bridge::SelfStatus& self = d_.connection.selfStatus();
  // Each part falls back on its own: the id to the stored one, the host name to the custom device
  // name and then the default. The list can thus leave this device out before the engine has
  // reported anything.
  SelfIdentity me{self.nodeID.empty() ? d_.prefs.selfNodeID() : self.nodeID, self.hostname};
  if (me.hostname.empty()) me.hostname = d_.prefs.customDeviceName().value_or("");
  if (me.hostname.empty()) me.hostname = util::defaultDeviceName();
  return me;
}

void PeersFeed::OnStatus() {
  armPoll();
  const std::string exit = d_.connection.effectiveExitNodeID();
  const bool exitChanged = exit != lastExitNodeID_;
  if (exitChanged) {
    // Stored before listeners run, so a status event raised from one of them does not count the
    // same change twice.
    lastExitNodeID_ = exit;
    NotifyListeners();
  }
  maybeRefresh(exitChanged);
}

void PeersFeed::maybeRefresh(bool force) {
  if (authStopped_) return;
  const int64_t seq = d_.connection.status().eventSeq;
  const std::chrono::milliseconds now = d_.clock.Now();
  // With the last status refresh at 10 s, a new sequence at 12 s is turned away and one at 13 s
  // goes through. Quiet polls do not move lastRefreshAt_, so they do not hold back a status
  // refresh.
  if (!force) {
    if (seq == lastSeq_) return;
    if (lastRefreshAt_ && now - *lastRefreshAt_ < kStatusSpacing) return;
  }
  lastRefreshAt_ = now;
  refresh({.seq = seq});
}

void PeersFeed::armPoll() {
  if (authStopped_ || pollTimer_ != 0) return;
  pollTimer_ = d_.clock.After(kPollInterval, [this] {
    // The timer fires once. Its id must be zero before armPoll, which returns early on a running
    // timer, and arming comes before the tick so that a skipped tick does not end the polling.
    pollTimer_ = 0;
    armPoll();
    QuietTick();
  });
}

void PeersFeed::pausePoll() { CancelTimer(pollTimer_); }

void PeersFeed::QuietTick() {
  if (authStopped_ || loading_ || quietInFlight_) return;
  quietInFlight_ = true;
  refresh({.quiet = true}).Then(this, [this](const Result<Unit>&) { quietInFlight_ = false; });
}

Pending<Unit> PeersFeed::refresh(RefreshOptions o) {
  if (loading_) return Pending<Unit>::Ready(Unit());
  const bool setLoading = !o.quiet;
  if (setLoading) {
    loading_ = true;
    NotifyListeners();
  }
  rates_.Sample(peers_, d_.clock.Now());
  Pending<std::vector<PeerInfo>> engine = TunnelRunning(d_.connection)
                                              ? d_.connection.enginePeers()
                                              : Pending<std::vector<PeerInfo>>::Ready(std::vector<PeerInfo>());
  return engine.Then(this, [this, o, setLoading](Result<std::vector<PeerInfo>> fromEngine) {
    // An engine failure is logged and treated as no peers, so the service's devices can still be
    // listed.
    if (!fromEngine.ok()) {
      d_.log.Warning("refresh: local peers() failed — " + fromEngine.error().Message());
      fromEngine = std::vector<PeerInfo>();
    }
    return d_.service.getMyNodes(o.clearPing)
        .Then(this, [this, o, setLoading, engine = std::move(*fromEngine)](const Result<std::vector<PeerInfo>>& nodes) {
          if (nodes.ok()) {
            Apply(engine, *nodes, o);
          } else {
            Fail(nodes.error(), o.quiet);
          }
          // Runs after Apply or Fail, so listeners see the new list or error before loading ends.
          if (setLoading && loading_) {
            loading_ = false;
            NotifyListeners();
          }
        });
  });
}

void PeersFeed::Apply(const std::vector<PeerInfo>& engine, const std::vector<PeerInfo>& service,
                      const RefreshOptions& o) {
  retryAttempt_ = 0;
  armPoll();
  const MergedList merged = buildPeerList({engine, service, d_.connection.selfStatus(), selfIdentity(), d_.now()});
  if (merged.expired > 0) {
    d_.log.Info("peers: dropped " + std::to_string(merged.expired) + " expired node(s) from API list");
  }
  if (merged.duplicates > 0) {
    d_.log.Info("peers: hiding " + std::to_string(merged.duplicates) + " duplicate-hostname node(s)");
  }
  // Must precede peersEqual, which compares pointers: with freshly made objects, any non-empty
  // list would look changed.
  PeerList next = reuseIdentity(merged.peers, peers_);
  bool changed = false;
  if (!peersEqual(peers_, next)) {
    peers_ = std::move(next);
    error_.reset();
    if (!o.quiet && o.seq) lastSeq_ = *o.seq;
    changed = true;
  } else if (error_) {
    error_.reset();
    changed = true;
  }
  rates_.Update(peers_, d_.clock.Now());
  if (o.clearPing) d_.pings.clearAll();
  if (changed) NotifyListeners();
}

void PeersFeed::Fail(const halvern::Error& err, bool quiet) {
  const auto* api = halvern::As<services::ApiException>(err);
  if (api != nullptr && api->statusCode == 401) {
    StopForAuthFailure(quiet);
    return;
  }
  if (api != nullptr && api->statusCode == 429) {
    d_.log.Warning("refresh: rate limited by the service: " + api->message);
    if (!quiet) {
      error_ = api->message;
      NotifyListeners();
    }
    return;
  }
  d_.log.Error("refresh: unexpected error — " + err.Message());
  // A failed poll is only logged; whatever list and error are on screen stay.
  if (!quiet) {
    error_ = err.Message();
    NotifyListeners();
  }
  ScheduleRemoteRetry();
}

void PeersFeed::ScheduleRemoteRetry() {
  // A running poll already asks again within 3 s, so the backoff matters only while it is paused.
  if (authStopped_ || pollTimer_ != 0) return;
  const std::optional<std::chrono::seconds> delay = retryDelay(retryAttempt_);
  if (!delay) {
    d_.log.Warning("refresh: giving up after " + std::to_string(kMaxRetries) + " retries");
    return;
  }
  CancelTimer(retryTimer_);
  retryAttempt_++;
  d_.log.Info("refresh: scheduling retry " + std::to_string(retryAttempt_) + "/" + std::to_string(kMaxRetries) +
              " in " + std::to_string(delay->count()) + "s");
  NotifyListeners();
  retryTimer_ = d_.clock.After(*delay, [this] {
    retryTimer_ = 0;
    refresh();
  });
}

void PeersFeed::retryNow() {
  retryAttempt_ = 0;
  CancelTimer(retryTimer_);
  refresh({.clearPing = true});
}

void PeersFeed::StopForAuthFailure(bool quiet) {
  CancelTimer(pollTimer_);
  CancelTimer(retryTimer_);
  // Set before listeners and logout run, so that calls coming back from them cannot arm the poll
  // again.
  authStopped_ = true;
  if (!quiet && error_) {
    error_.reset();
    NotifyListeners();
  }
  d_.service.logout();
}

void PeersFeed::removeShown(const std::string& id) {
  const size_t before = peers_.size();
  std::erase_if(peers_, [&id](const Peer& p) { return p->id == id; });
  if (peers_.size() != before) NotifyListeners();
}

// The peer goes to the end; its sorted place comes with the next merge.
void PeersFeed::appendShown(const Peer& peer) {
  peers_.push_back(peer);
  NotifyListeners();
}

// Takes the id by reference to zero it, since zero is what armPoll and polling() read as "not
// running".
void PeersFeed::CancelTimer(util::UiClock::TimerId& id) {
  if (id == 0) return;
  d_.clock.Cancel(id);
  id = 0;
}

}  // namespace velmora::devices
