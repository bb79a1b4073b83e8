// File: util/syspolicy/source/source_test_util.h
//
// An in-memory policy store for tests: values by key, with every optional
// capability (locking, change callbacks, expiry, closing) that can be
// switched off, and failures to inject.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "util/syspolicy/setting/setting.h"
#include "util/syspolicy/source/store.h"

namespace halvern::source {

// Only the four reads: no optional capability.
class TestStore : public Store {
 public:
  using Value = std::variant<bool, std::string, std::vector<std::string>, uint64_t, Error>;

  // Replaces any earlier value. The type stored decides which read succeeds, and a stored Error is
  // returned by every read of that key. No change notice is sent; with a FullTestStore the test
  // calls NotifyChanged itself.
  void Set(const std::string& key, Value v) HV_EXCLUDES(mu_) {
    MutexLock lk(mu_);
    values_[key] = std::move(v);
  }
  // Later reads of the key give ErrNoSuchKey; an absent key is ignored.
  void Delete(const std::string& key) HV_EXCLUDES(mu_) {
    MutexLock lk(mu_);
    values_.erase(key);
  }
  int Reads() HV_EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return reads_;
  }

  Result<bool> ReadBoolean(const pkey::Key& key) override { return Read<bool>(key); }
  Result<std::string> ReadString(const pkey::Key& key) override { return Read<std::string>(key); }
  Result<std::vector<std::string>> ReadStringArray(const pkey::Key& key) override {
    return Read<std::vector<std::string>>(key);
  }
  Result<uint64_t> ReadUInt64(const pkey::Key& key) override { return Read<uint64_t>(key); }

 private:
  // Shared by the four typed reads. The result is a copy, so it stays valid when another thread
  // replaces the value after the lock is released.
  template <typename T>
  Result<T> Read(const pkey::Key& key) HV_EXCLUDES(mu_) {
    MutexLock lk(mu_);
    // Counted before the lookup, so failed reads count too.
    ++reads_;
    auto it = values_.find(key.String());
    if (it == values_.end()) return setting::ErrNoSuchKey();
    // Checked before T, or an injected error would be reported as a type mismatch.
    if (auto* err = std::get_if<Error>(&it->second)) return *err;
    if (auto* v = std::get_if<T>(&it->second)) return *v;
    return Errorf("%w: %s", setting::ErrTypeMismatch(), key.String());
  }

  Mutex mu_;
  std::map<std::string, Value> values_ HV_GUARDED_BY(mu_);
  int reads_ HV_GUARDED_BY(mu_) = 0;
};

// Every capability.
class FullTestStore : public TestStore, public Lockable, public Changeable, public Expirable, public Closable {
 public:
  // The three errors are returned as they stand, and a default Error means success. No lock guards
  // them, so set them while no other thread is using the store.
  Error lock_error;
  Error register_error;
  Error close_error;

  Error Lock() override { return lock_error; }
  void Unlock() override {}
  Result<std::function<void()>> RegisterChangeCallback(std::function<void()> cb) override HV_EXCLUDES(mu_) {
    // A refused callback is not stored, so NotifyChanged will not run it.
    if (register_error) return register_error;
    MutexLock lk(mu_);
    callbacks_.push_back(std::move(cb));
    return std::function<void()>([] {});
  }
  DoneChan Done() override { return done_; }
  Error Close() override HV_EXCLUDES(mu_) {
    MutexLock lk(mu_);
    // Counts failing closes as well.
    ++closes_;
    return close_error;
  }

  // Runs every change callback, as the store's own thread would.
  void NotifyChanged() HV_EXCLUDES(mu_) {
    // Copied under the lock and run without it, so a callback may call methods that take mu_
    // without deadlocking.
    std::vector<std::function<void()>> cbs;
    {
      MutexLock lk(mu_);
      cbs = callbacks_;
    }
    for (auto& cb : cbs) cb();
  }
  void Expire() { done_.Close(); }
  int Closes() HV_EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return closes_;
  }

 private:
  // Separate from the private mutex of TestStore, which guards the values and the read count.
  Mutex mu_;
  std::vector<std::function<void()>> callbacks_ HV_GUARDED_BY(mu_);
  int closes_ HV_GUARDED_BY(mu_) = 0;
  DoneChan done_{0};
};

}  // namespace halvern::source
