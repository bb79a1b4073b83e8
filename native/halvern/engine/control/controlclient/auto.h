// File: control/controlclient/auto.h
//
// `Auto`: the coordination client that drives itself. It owns one `Direct`
// and three tasks: the login task logs the node in, the map task keeps the
// long poll open, and the update task sends a lite map update whenever a
// setter changed what the node says about itself. Failures are retried with
// back-off, or after the server's retry-after (at most 5 minutes).
//
// Every outcome reaches the observer as a `Status`, on one serial queue, in
// the order the client queued it. Incremental map changes, packet filters
// and user profiles travel the same queue; a map-session callback waits at
// most 2 s for the observer and then reports "not applied".
//
// Ownership: `New` returns a shared pointer. The tasks and the queued jobs
// hold the client and the observer, so both live as long as any of them
// runs. `Shutdown` ends the three tasks, waits for an observer call already
// running and closes the `Direct`, so no call arrives after it returned;
// called from inside the observer, it does not wait for that call.
//
// Threading: every method may be called from any task. `mu_` guards the
// state below it and is never held while the `Direct`, the observer or a
// wait runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "control/controlclient/client.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/options.h"
#include "control/controlclient/updaters.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "types/logger/logger.h"
#include "util/backoff/backoff.h"
#include "util/execqueue/execqueue.h"

namespace halvern::controlclient {

// "client closed"
const Error& ErrClientClosed();

class Auto;

// Builds the client, pauses it with StartPaused and starts its tasks unless
// SkipStartForTests. A failure to build the Direct is returned unchanged.
Result<std::shared_ptr<Auto>> New(const Options& opts);
// Builds the client without pausing or starting it.
Result<std::shared_ptr<Auto>> newNoStart(const Options& opts);

struct LoginGoal {
  LoginFlags flags = LoginDefault;
  std::string url;  // handed out for this goal; empty until then
};

// The updater of one map poll.
class mapRoutineState final : public NetmapUpdater,
                              public NetmapDeltaUpdater,
                              public PacketFilterUpdater,
                              public UserProfileUpdater {
 public:
  mapRoutineState(std::shared_ptr<Auto> c, backoff::Backoff* bo) : c(std::move(c)), bo(bo) {}

  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) override;
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) override;
  bool UpdatePacketFilter(views::Slice<corvcfg::FilterRule> rules,
                          const std::vector<filtertype::Match>& matches) override;
  bool UpdateUserProfiles(const std::map<corvcfg::UserID, corvcfg::UserProfileView>& profiles) override;

  std::shared_ptr<Auto> c;
  backoff::Backoff* bo;  // the map task's; used only on its task
};

class Auto final : public Client, public std::enable_shared_from_this<Auto> {
 public:
  ~Auto() override;
  Auto(const Auto&) = delete;
  Auto& operator=(const Auto&) = delete;

  // Launches the three tasks, once.
  void start() HV_EXCLUDES(mu_);

  bool AuthCantContinue() override HV_EXCLUDES(mu_);
  int64_t ClientID() override;
  void Login(LoginFlags flags) override HV_EXCLUDES(mu_);
  // "client closed" once shut down; a refusal of the server is returned
  // unchanged, and the node counts as logged out either way.
  Error Logout(const Context& ctx) override HV_EXCLUDES(mu_);
  void SetDiscoPublicKey(const key::DiscoPublic& key) override;
  void SetHostinfo(const corvcfg::Hostinfo& hi) override;
  void SetIPForwardingBroken(bool broken) override;
  void SetNetInfo(const corvcfg::NetInfo& ni) override;
  void SetPaused(bool paused) override HV_EXCLUDES(mu_);
  void SetQKAHead(const std::string& head) override;
  void Shutdown() override HV_EXCLUDES(mu_);
  void UpdateEndpoints(const std::vector<corvcfg::Endpoint>& endpoints) override;

  // Queues a report for the observer; nothing once closed.
  void sendStatus(const std::string& who, Error err, const std::string& url,
                  std::shared_ptr<const netmap::NetworkMap> nm) HV_EXCLUDES(mu_);
  // Whether s may be dropped because `latest`, queued later, replaces it.
  static bool canSkipStatus(const Status* s, const Status* latest);

  // Records a new update generation and wakes the update task.
  void updateControl() HV_EXCLUDES(mu_);
  // Ends the current poll (a new one starts) and records a generation.
  void restartMap() HV_EXCLUDES(mu_);

  int64_t lastUpdateGenForTest() HV_EXCLUDES(mu_);
  void setLoggedInForTest(bool logged_in) HV_EXCLUDES(mu_);
  Direct& direct() { return *direct_; }

 private:
  friend Result<std::shared_ptr<Auto>> newNoStart(const Options& opts);
  friend class mapRoutineState;
  Auto() = default;

  // The pause gate: whether the calling task keeps running.
  bool waitUnpause(const char* routine_log_name) HV_EXCLUDES(mu_);
  void cancelAuthCtxLocked() HV_REQUIRES(mu_);
  void cancelMapCtxLocked() HV_REQUIRES(mu_);
  // Waits out a rate-limit error's retry-after (capped) or ctx.
  void waitRetryAfter(const Context& ctx, const char* routine_log_name, Error err);

  void authRoutine() HV_EXCLUDES(mu_);
  void mapRoutine() HV_EXCLUDES(mu_);
  void updateRoutine() HV_EXCLUDES(mu_);

  // Runs f on the observer queue and returns its answer; false unless the
  // poll has its first full map, and false after 2 s or once the poll ends.
  bool deliverWithin2s(std::function<bool(Observer&)> f) HV_EXCLUDES(mu_);

  // Fixed at construction.
  std::shared_ptr<Direct> direct_;
  std::shared_ptr<qvtime::Clock> clock_;
  logger::Logf logf_;
  logger::Logf direct_logf_;
  health::Tracker health_;
  std::shared_ptr<controlknobs::Knobs> knobs_;
  Chan<Unit> update_ch_;  // one slot
  std::shared_ptr<Observer> observer_;
  // Held by pointer so that a job holding the last reference to the client
  // does not destroy the queue under its own worker.
  std::shared_ptr<execqueue::ExecQueue> observer_queue_;
  std::function<void()> shutdown_fn_;
  DoneChan auth_done_, map_done_, update_done_;
  // The worker of the latest delivery job.
  std::atomic<std::thread::id> queue_thread_{};
  // The latest queued status; compared by identity. A lock of its own
  // keeps it apart from mu_ (the standard atomic shared pointer of this
  // toolchain shows races to ThreadSanitizer).
  Mutex last_status_mu_;
  std::shared_ptr<const Status> last_status_ HV_GUARDED_BY(last_status_mu_);

  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  bool started_ HV_GUARDED_BY(mu_) = false;
  int64_t last_update_gen_ HV_GUARDED_BY(mu_) = 0;
  bool paused_ HV_GUARDED_BY(mu_) = false;
  std::vector<Chan<bool>> unpause_waiters_ HV_GUARDED_BY(mu_);
  bool logged_in_ HV_GUARDED_BY(mu_) = false;
  // Compared by identity: a goal stays current until replaced.
  std::shared_ptr<LoginGoal> login_goal_ HV_GUARDED_BY(mu_);
  bool in_map_poll_ HV_GUARDED_BY(mu_) = false;
  Context auth_ctx_ HV_GUARDED_BY(mu_);
  CancelFunc auth_cancel_ HV_GUARDED_BY(mu_);
  Context map_ctx_ HV_GUARDED_BY(mu_);
  CancelFunc map_cancel_ HV_GUARDED_BY(mu_);
  Task auth_task_ HV_GUARDED_BY(mu_);
  Task map_task_ HV_GUARDED_BY(mu_);
  Task update_task_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::controlclient
