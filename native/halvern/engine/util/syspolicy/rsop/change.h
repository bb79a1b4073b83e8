// File: util/syspolicy/rsop/change.h
//
// `PolicyChange`: the old and new effective snapshots handed to change
// callbacks, and `ChangeCallbacks`, the set of callbacks of one policy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "base/mutex.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "util/syspolicy/setting/snapshot.h"

namespace halvern::rsop {

class PolicyChange final : public policyclient::PolicyChange {
 public:
  PolicyChange(setting::SnapshotPtr new_snapshot, setting::SnapshotPtr old_snapshot)
      : new_(std::move(new_snapshot)), old_(std::move(old_snapshot)) {}

  const setting::SnapshotPtr& New() const { return new_; }
  const setting::SnapshotPtr& Old() const { return old_; }
  // Errors on both sides (a missing key counts as one) are no change; a
  // value on one side only, or different values, are.
  bool HasChanged(const pkey::Key& key) const override;
  bool HasChangedAnyOf(const std::vector<pkey::Key>& keys) const override;

 private:
  setting::SnapshotPtr new_;
  setting::SnapshotPtr old_;
};

class ChangeCallbacks {
 public:
  // Returns the handle that Unregister takes.
  uint64_t Register(policyclient::ChangeCallback cb) HV_EXCLUDES(mu_);
  void Unregister(uint64_t handle) HV_EXCLUDES(mu_);
  // Runs every callback on a task of its own and waits for all of them.
  // `on_task` runs first on each such task.
  void Invoke(const PolicyChange& change, const std::function<void()>& on_task) HV_EXCLUDES(mu_);
  // Forgets every callback.
  void Close() HV_EXCLUDES(mu_);

 private:
  Mutex mu_;
  uint64_t next_ HV_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<policyclient::ChangeCallback>> cbs_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::rsop
