// File: app/ui/devices/peers_feed.h
//
// `PeersFeed`: the devices page's data and its freshness. It merges the
// engine's peers with the account's devices on every refresh, follows the
// connection's status (at most once per 3 s, once per status sequence,
// at once when the exit node changed), polls quietly every 3 s, retries a
// failed refresh after 2, 4, 8, 16 and 30 s while the poll is stopped, and
// stops everything on a 401 (signing out) until the next sign-in.
//
// It notifies only when something shown changed: the list (by object, see
// peers_model.h), the error, the loading flag or the exit node. Every
// asynchronous step is guarded on the feed; a non-quiet refresh makes any
// other refresh return at once. GUI thread only.
#pragma once

#include <QObject>

#include <chrono>
#include <optional>
#include <string>

#include "app/state/app_prefs.h"
#include "app/state/ping_state_store.h"
#include "app/ui/devices/devices_deps.h"
#include "app/ui/devices/peers_model.h"
#include "app/util/change_notifier.h"
#include "app/util/pending.h"
#include "app/util/ui_clock.h"

namespace velmora::devices {

struct PeersFeedDeps {
  DevicesConnection& connection;
  DevicesService& service;
  state::AppPrefs& prefs;
  state::PingStateStore& pings;
  util::UiClock& clock;
  WallClock now;
  const util::Logger& log;
};

struct RefreshOptions {
  bool clearPing = false;  // asked for by the user: no cache, pings cleared after
  bool quiet = false;      // the background poll: no loading state, no error text
  std::optional<int64_t> seq;
};

class PeersFeed final : public QObject, public util::ChangeNotifier {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kPollInterval{3000};
  static constexpr std::chrono::milliseconds kStatusSpacing{3000};

  // Starts following the connection and refreshes at once.
  explicit PeersFeed(PeersFeedDeps deps, QObject* parent = nullptr);
  ~PeersFeed() override;

  const PeerList& peers() const { return peers_; }
  const std::optional<std::string>& error() const { return error_; }
  bool loading() const { return loading_; }
  int retryAttempt() const { return retryAttempt_; }
  bool authStopped() const { return authStopped_; }
  bool polling() const { return pollTimer_ != 0; }
  std::optional<std::string> rateText(const std::string& id) const { return rates_.rateText(id); }
  // This device as the list leaves it out.
  SelfIdentity selfIdentity() const;

  util::Pending<util::Unit> refresh(RefreshOptions options = {});
  // The status-driven entry point.
  void maybeRefresh(bool force);
  // The error panel's retry: the schedule starts over.
  void retryNow();
  // While a pushed detail page shows fresh data of its own.
  void pausePoll();
  void armPoll();

  // Removal and its undo change the list before the next refresh does.
  void removeShown(const std::string& id);
  void appendShown(const Peer& peer);

 private:
  void OnStatus();
  void QuietTick();
  void ScheduleRemoteRetry();
  void StopForAuthFailure(bool quiet);
  void Apply(const std::vector<PeerInfo>& engine, const std::vector<PeerInfo>& service, const RefreshOptions& o);
  void Fail(const halvern::Error& err, bool quiet);
  void CancelTimer(util::UiClock::TimerId& id);

  PeersFeedDeps d_;
  PeerList peers_;
  std::optional<std::string> error_;
  bool loading_ = false;
  int retryAttempt_ = 0;
  util::UiClock::TimerId retryTimer_ = 0;
  util::UiClock::TimerId pollTimer_ = 0;
  bool quietInFlight_ = false;
  bool authStopped_ = false;
  int64_t lastSeq_ = -1;
  std::optional<std::chrono::milliseconds> lastRefreshAt_;
  std::string lastExitNodeID_;
  TrafficRates rates_;
  util::ChangeNotifier::ListenerId statusListener_ = 0;
  int signedInListener_ = 0;
};

}  // namespace velmora::devices
