// Test support: a policy client backed by a map. Tests set values (or
// errors) per setting, change them with notification of the registered
// callbacks, and hand out a snapshot of their choosing. Thread-safe;
// callbacks run on the task that calls Change/Notify, without the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "util/syspolicy/policyclient/policyclient.h"

namespace halvern::policyclient::testing {

// A fixed set of changed keys, built once per notification and passed to each callback. Asking
// about an empty list of keys gives false.
class MapChange final : public PolicyChange {
 public:
  explicit MapChange(std::set<pkey::Key> keys) : keys_(std::move(keys)) {}
  bool HasChanged(const pkey::Key& key) const override { return keys_.contains(key); }
  bool HasChangedAnyOf(const std::vector<pkey::Key>& keys) const override {
    for (const auto& k : keys) {
      if (keys_.contains(k)) return true;
    }
    return false;
  }

 private:
  std::set<pkey::Key> keys_;
};

// Keeps values, snapshot and callbacks under one mutex. Storing a value and announcing it are
// separate steps, so a test can alter a setting silently, announce keys whose values did not
// change, or do both with Change.
class MapClient final : public Client {
 public:
  using Value =
      std::variant<std::string, bool, Duration, std::vector<std::string>, ptype::PreferenceOption, uint64_t, Error>;

  // Stores v (an Error makes every read of the key fail) without telling
  // anyone.
  void Set(const pkey::Key& k, Value v) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    values_[k] = std::move(v);
  }
  // Later reads of the key give the caller's default again. Removing an absent key does nothing,
  // and callbacks are not told.
  void Delete(const pkey::Key& k) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    values_.erase(k);
  }
  // The snapshot is independent of the stored values: Set does not alter it, and GetPolicySnapshot
  // returns it for any user ID.
  void SetSnapshot(setting::SnapshotPtr s) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    snapshot_ = std::move(s);
  }
  // Calls every registered callback with keys as the changed settings.
  void Notify(std::set<pkey::Key> keys) HV_EXCLUDES(mu_) {
    // Callbacks are copied under the lock and run after its release, so they may read the client,
    // register or unregister without deadlocking. One that is unregistered while a notification is
    // under way can still be called from this copy. They run in order of registration, since the
    // map is sorted by rising id.
    std::vector<ChangeCallback> cbs;
    {
      MutexLock l(mu_);
      for (const auto& [id, cb] : callbacks_) cbs.push_back(cb);
    }
    const MapChange change(std::move(keys));
    for (const auto& cb : cbs) cb(change);
  }
  // Set, then Notify of that key.
  void Change(const pkey::Key& k, Value v) {
    // The value is stored first, so callbacks that read the key already see the new one.
    Set(k, std::move(v));
    Notify({k});
  }
  // Lets a test check that code under test has registered or dropped its callback.
  size_t Callbacks() const HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return callbacks_.size();
  }

  Result<bool> GetBoolean(const pkey::Key& k, bool def) override { return get<bool>(k, def); }
  Result<Duration> GetDuration(const pkey::Key& k, Duration def) override { return get<Duration>(k, def); }
  Result<setting::SnapshotPtr> GetPolicySnapshot(const std::string&) override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return snapshot_;
  }
  Result<ptype::PreferenceOption> GetPreferenceOption(const pkey::Key& k, ptype::PreferenceOption def) override {
    return get<ptype::PreferenceOption>(k, def);
  }
  Result<std::string> GetString(const pkey::Key& k, std::string def) override { return get<std::string>(k, def); }
  Result<std::vector<std::string>> GetStringArray(const pkey::Key& k, std::vector<std::string> def) override {
    return get<std::vector<std::string>>(k, def);
  }
  Result<uint64_t> GetUint64(const pkey::Key& k, uint64_t def) override { return get<uint64_t>(k, def); }
  // Does not consult the stored values, whose variant has no visibility alternative.
  Result<ptype::Visibility> GetVisibility(const pkey::Key&) override { return ptype::kVisibleByPolicy; }
  Result<bool> HasAnyOf(const std::vector<pkey::Key>& keys) override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    for (const auto& k : keys) {
      auto it = values_.find(k);
      if (it == values_.end()) continue;
      // The first key that has an entry decides. With an absent key, then an Error, then a bool,
      // the result is the error, and the bool is never looked at.
      if (const Error* e = std::get_if<Error>(&it->second)) return *e;
      return true;
    }
    return false;
  }
  Result<std::function<void()>> RegisterChangeCallback(const std::string&, ChangeCallback cb) override
      HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    // Ids are not reused, so running an undo function twice erases nothing the second time and
    // cannot remove a later registration.
    const uint64_t id = nextID_++;
    callbacks_[id] = std::move(cb);
    // Holds a plain pointer to this client, which must therefore outlive the returned function.
    return std::function<void()>([this, id] {
      MutexLock l(mu_);
      callbacks_.erase(id);
    });
  }
  void SetDebugLoggingEnabled(bool) override {}

 private:
  // Shared by the typed getters, where T picks the variant alternative to expect. An absent key
  // gives def, a stored Error is returned as the failure, and a value of another type is an error
  // too: after Set(k, true), GetString(k, "d") fails and does not return "d".
  template <typename T>
  Result<T> get(const pkey::Key& k, T def) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    auto it = values_.find(k);
    if (it == values_.end()) return def;
    if (const Error* e = std::get_if<Error>(&it->second)) return *e;
    if (const T* v = std::get_if<T>(&it->second)) return *v;
    return Errorf("policy setting %s: type mismatch", k.String());
  }

  // Mutable so that the const Callbacks can lock it.
  mutable Mutex mu_;
  std::map<pkey::Key, Value> values_ HV_GUARDED_BY(mu_);
  setting::SnapshotPtr snapshot_ HV_GUARDED_BY(mu_);
  std::map<uint64_t, ChangeCallback> callbacks_ HV_GUARDED_BY(mu_);
  uint64_t nextID_ HV_GUARDED_BY(mu_) = 1;
};

}  // namespace halvern::policyclient::testing
