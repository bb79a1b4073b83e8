/*
 * Compares policy keys between two snapshots and runs the registered change callbacks. Invoke
 * starts one task per callback under the lock but joins them without it, so a callback may itself
 * register or unregister.
 */
#include "util/syspolicy/rsop/change.h"

#include "runtime/task.h"

namespace halvern::rsop {

bool PolicyChange::HasChanged(const pkey::Key& key) const {
  const setting::RawItem* n = new_ ? new_->Get(key) : nullptr;
  const setting::RawItem* o = old_ ? old_->Get(key) : nullptr;
  const bool n_err = n == nullptr || n->Error() != nullptr;
  const bool o_err = o == nullptr || o->Error() != nullptr;
  // Two unusable sides count as equal: error x to error y is no change, while error to the value 1
  // is one.
  if (n_err || o_err) return n_err != o_err;
  // Equal kinds compare by value, lists element by element.
  return n->Value().GetOk() != o->Value().GetOk();
}

bool PolicyChange::HasChangedAnyOf(const std::vector<pkey::Key>& keys) const {
  for (const pkey::Key& k : keys) {
    if (HasChanged(k)) return true;
  }
  return false;
}

uint64_t ChangeCallbacks::Register(policyclient::ChangeCallback cb) {
  MutexLock lk(mu_);
  const uint64_t handle = next_++;
  cbs_.emplace(handle, std::make_shared<policyclient::ChangeCallback>(std::move(cb)));
  return handle;
}

void ChangeCallbacks::Unregister(uint64_t handle) {
  MutexLock lk(mu_);
  cbs_.erase(handle);
}

void ChangeCallbacks::Invoke(const PolicyChange& change, const std::function<void()>& on_task) {
  std::vector<Task> running;
  {
    MutexLock lk(mu_);
    for (const auto& entry : cbs_) {
      // The task shares ownership of the callback, so Unregister may erase the entry while it
      // runs. The captured references stay valid because Invoke joins before returning.
      running.push_back(Go("policy-change-callback", [cb = entry.second, &change, &on_task] {
        on_task();
        (*cb)(change);
      }));
    }
  }
  for (Task& t : running) t.Join();
}

void ChangeCallbacks::Close() {
  MutexLock lk(mu_);
  cbs_.clear();
}

}  // namespace halvern::rsop
