// File: util/syspolicy/rsop/rsop.h
//
// The resultant policy of a scope: the merge of every registered policy
// source whose scope contains it, broader scopes winning. `PolicyFor` keeps
// one live `Policy` per scope; a policy re-reads its sources when they report
// changes (5 s after the first notice of a burst, at most 15 s after the
// last) or when asked, and tells its change callbacks what changed.
//
// A policy without sources (all of them in this system: no source is
// registered) starts no task, and a forced reload returns the snapshot it
// already has.
//
// Locking: a policy's `mu_` before the registry's mutex. Change callbacks
// run after the new snapshot is in place and no policy lock is held, each
// on its own task; the reload that caused them waits for them. A callback
// may read or reload its policy: a reload asked from a callback is served on
// the callback's own task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "util/syspolicy/rsop/change.h"
#include "util/syspolicy/setting/setting.h"
#include "util/syspolicy/setting/snapshot.h"
#include "util/syspolicy/source/source.h"

namespace halvern::rsop {

inline constexpr Duration kPolicyReloadMinDelay = 5 * kSecond;
inline constexpr Duration kPolicyReloadMaxDelay = 15 * kSecond;

// "effective policy closed".
const Error& ErrPolicyClosed();

class Policy : public std::enable_shared_from_this<Policy> {
 public:
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  const setting::PolicyScope& Scope() const { return scope_; }
  // The effective snapshot; never null.
  setting::SnapshotPtr Get() const HV_EXCLUDES(effective_mu_);
  // Re-reads the sources (every one, when forced) and returns the new
  // effective snapshot. Fails with ErrPolicyClosed once closing.
  Result<setting::SnapshotPtr> Reload(bool force) HV_EXCLUDES(mu_);
  // Returns the function that removes the callback; it may outlive the
  // policy.
  std::function<void()> RegisterChangeCallback(policyclient::ChangeCallback cb);
  // Fires once the policy is fully closed.
  DoneChan Done() const { return done_; }
  // Begins closing; the next PolicyFor of the scope makes a new policy.
  void Close() HV_EXCLUDES(mu_);

  // Reload and timer requests the reload task has taken. For tests that must
  // know a notice has been seen before moving a fake clock.
  uint64_t RequestsTakenForTest() const { return requests_taken_.load(); }

 private:
  friend Result<std::shared_ptr<Policy>> PolicyFor(const setting::PolicyScope& scope);
  struct Response {
    setting::SnapshotPtr policy;
    Error err;
  };
  struct Request {
    bool force = false;
    Chan<Response> resp;  // absent: nobody waits
  };

  Policy(setting::PolicyScope scope, source::ReadableSources sources, std::shared_ptr<qvtime::Clock> clock)
      : scope_(std::move(scope)), clock_(std::move(clock)), sources_(std::move(sources)) {}
  static Result<std::shared_ptr<Policy>> New(const setting::PolicyScope& scope,
                                             const std::vector<std::shared_ptr<source::Source>>& sources,
                                             std::shared_ptr<qvtime::Clock> clock);

  Result<setting::SnapshotPtr> ReadAndMerge(bool force) HV_REQUIRES(mu_);
  Result<setting::SnapshotPtr> ReloadNow(bool force) HV_EXCLUDES(mu_);
  bool StartIfNeeded() HV_EXCLUDES(mu_);
  void RunReloads();
  void Watch(source::ReadableSource src);
  void FinalClose() HV_EXCLUDES(mu_);
  bool Closing() const { return TrySelect(Recv(close_)) == 0; }

  const setting::PolicyScope scope_;
  const std::shared_ptr<qvtime::Clock> clock_;
  const Chan<Request> reload_{1};
  const DoneChan close_{0};
  const DoneChan done_{0};
  std::atomic<uint64_t> requests_taken_{0};
  ChangeCallbacks callbacks_;

  mutable Mutex effective_mu_;
  setting::SnapshotPtr effective_ HV_GUARDED_BY(effective_mu_);

  Mutex mu_;
  bool watcher_started_ HV_GUARDED_BY(mu_) = false;
  source::ReadableSources sources_ HV_GUARDED_BY(mu_);
  bool closing_ HV_GUARDED_BY(mu_) = false;
};

// The live policy of `scope`, made (and read) when there is none.
Result<std::shared_ptr<Policy>> PolicyFor(const setting::PolicyScope& scope);

// Adds a policy source until the returned function runs; policies made
// before keep the sources they had. For tests.
std::function<void()> RegisterSourceForTest(std::shared_ptr<source::Source> src);
// The clock of the reload timers of policies made from now on. For tests.
void SetClockForTest(std::shared_ptr<qvtime::Clock> clock);

}  // namespace halvern::rsop
