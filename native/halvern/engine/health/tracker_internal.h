// File: health/tracker_internal.h
//
// The tracker's state behind the `Tracker` handle. Internal to the package.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "health/health.h"
#include "metrics/metrics.h"
#include "qvtime/clock.h"
#include "util/eventbus/eventbus.h"

namespace halvern::health {

struct metricHealthMessageLabel {
  std::string Type;
  static constexpr auto LabelFields() { return std::tuple{metrics::Field("Type", &metricHealthMessageLabel::Type)}; }
};

// In automated builds, tells on standard error (with the call stack) that
// an operation reached the absent tracker.
void WarnNilTracker();

// d rounded to whole seconds, halves away from zero.
Duration RoundToSeconds(Duration d);

class TrackerImpl : public std::enable_shared_from_this<TrackerImpl> {
 public:
  TrackerImpl(std::shared_ptr<qvtime::Clock> clock, std::shared_ptr<eventbus::Client> client);
  ~TrackerImpl();
  // Starts the self-check and ties the shutdown step to the bus client.
  void Start() HV_EXCLUDES(mu_);

  Time Now() { return clock_->Now(); }

  // Set and clear steps.
  void SetUnhealthyLocked(const Warnable* w, Args args) HV_REQUIRES(mu_);
  void SetHealthyLocked(const Warnable* w) HV_REQUIRES(mu_);
  void SetErrLocked(const std::string& sys, Error err) HV_REQUIRES(mu_);
  bool IsEffectivelyHealthyLocked(const Warnable* w) HV_REQUIRES(mu_);
  // The record of w in state ws, without ETag.
  UnhealthyState UnhealthyStateLocked(const Warnable* w, const WarningState& ws) HV_REQUIRES(mu_);

  // The built-in evaluation, when the backend has reported a state.
  void SelfCheckLocked() HV_REQUIRES(mu_);
  void UpdateBuiltinWarnablesLocked() HV_REQUIRES(mu_);
  void CheckWarmingUpLocked(Time now) HV_REQUIRES(mu_);
  void UpdateIPForwardingLocked() HV_REQUIRES(mu_);
  void ReEvaluateLocked() HV_REQUIRES(mu_) {
    if (!ipn_state_.empty()) UpdateBuiltinWarnablesLocked();
  }
  void SetIPNStateLocked(const std::string& state, bool want_running) HV_REQUIRES(mu_);

  State CurrentStateLocked() HV_REQUIRES(mu_);
  std::vector<std::string> StringsLocked() HV_REQUIRES(mu_);

  void Publish(Change c) HV_REQUIRES(mu_);
  void StopVisibilityTimerLocked(const Warnable* w) HV_REQUIRES(mu_);
  void ArmSelfCheckLocked() HV_REQUIRES(mu_);
  void Shutdown() HV_EXCLUDES(mu_);

  std::array<ReceiveFuncStats, 3> receive_funcs_;
  const std::shared_ptr<qvtime::Clock> clock_;
  const std::shared_ptr<eventbus::Client> client_;
  const std::shared_ptr<eventbus::Publisher<Change>> publisher_;
  // Runs the shutdown step; set by Start.
  eventbus::Monitor monitor_;

  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::vector<const Warnable*> warnables_ HV_GUARDED_BY(mu_);
  std::unordered_map<const Warnable*, WarningState> warnable_val_ HV_GUARDED_BY(mu_);
  struct PendingTimer {
    std::shared_ptr<qvtime::TimerController> ctl;
    uint64_t gen = 0;
  };
  std::unordered_map<const Warnable*, PendingTimer> pending_visible_timers_ HV_GUARDED_BY(mu_);
  uint64_t timer_gen_ HV_GUARDED_BY(mu_) = 0;
  std::optional<std::map<std::string, Error>> sys_err_ HV_GUARDED_BY(mu_);
  std::shared_ptr<qvtime::TimerController> timer_ HV_GUARDED_BY(mu_);
  std::shared_ptr<qvtime::TimerController> warming_up_timer_ HV_GUARDED_BY(mu_);

  // Inputs of the built-in evaluation.
  std::optional<ClientVersion> latest_version_ HV_GUARDED_BY(mu_);
  bool check_for_updates_ HV_GUARDED_BY(mu_) = false;
  opt::Bool apply_updates_ HV_GUARDED_BY(mu_);
  bool in_map_poll_ HV_GUARDED_BY(mu_) = false;
  Time last_map_poll_ended_at_ HV_GUARDED_BY(mu_);
  Time last_streamed_map_response_ HV_GUARDED_BY(mu_);
  Time last_noise_dial_ HV_GUARDED_BY(mu_);
  int zuzu_home_region_ HV_GUARDED_BY(mu_) = 0;
  bool zuzu_homeless_ HV_GUARDED_BY(mu_) = false;
  std::map<int, bool> zuzu_region_connected_ HV_GUARDED_BY(mu_);
  // When each connected region's connection was made: silence is counted
  // from there when no frame came since.
  std::map<int, Time> zuzu_region_connected_since_ HV_GUARDED_BY(mu_);
  std::map<int, std::string> zuzu_region_health_problem_ HV_GUARDED_BY(mu_);
  std::map<int, Time> zuzu_region_last_frame_ HV_GUARDED_BY(mu_);
  std::map<int, std::string> zuzu_region_names_ HV_GUARDED_BY(mu_);
  std::string ipn_state_ HV_GUARDED_BY(mu_);
  bool ipn_want_running_ HV_GUARDED_BY(mu_) = false;
  Time ipn_want_running_last_true_ HV_GUARDED_BY(mu_);
  opt::Bool any_interface_up_ HV_GUARDED_BY(mu_);
  std::map<DisplayMessageID, DisplayMessage> last_notified_control_messages_ HV_GUARDED_BY(mu_);
  std::map<DisplayMessageID, DisplayMessage> control_messages_ HV_GUARDED_BY(mu_);
  Error last_login_err_ HV_GUARDED_BY(mu_);
  Error local_log_config_err_ HV_GUARDED_BY(mu_);
  std::map<std::string, Error> tls_connection_errors_ HV_GUARDED_BY(mu_);
  std::function<bool()> is_ip_forwarding_broken_ HV_GUARDED_BY(mu_);

  // Guards only the creation of the health gauge, which must not hold mu_
  // while it takes the registry's locks.
  Mutex metrics_mu_;
  std::shared_ptr<metrics::MultiLabelMap<metricHealthMessageLabel>> metric_health_message_ HV_GUARDED_BY(metrics_mu_);
};

}  // namespace halvern::health
