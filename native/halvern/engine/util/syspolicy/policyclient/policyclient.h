// File: util/syspolicy/policyclient/policyclient.h
//
// How engine parts read system policy: one setting at a time through a
// `Client`, passing the value to use when the setting is not configured.
// The process's client is the no-policy client, which answers every read
// with the caller's default and never reports a change.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/ptype/ptype.h"
#include "util/syspolicy/setting/snapshot.h"

namespace halvern::policyclient {

// What a change callback is told: which settings changed.
class PolicyChange {
 public:
  virtual ~PolicyChange() = default;
  virtual bool HasChanged(const pkey::Key& key) const = 0;
  virtual bool HasChangedAnyOf(const std::vector<pkey::Key>& keys) const = 0;
};

using ChangeCallback = std::function<void(const PolicyChange&)>;

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<bool> GetBoolean(const pkey::Key& key, bool def) = 0;
  virtual Result<Duration> GetDuration(const pkey::Key& key, Duration def) = 0;
  // Empty user ID: the device. Null when there is no policy.
  virtual Result<setting::SnapshotPtr> GetPolicySnapshot(const std::string& user_id) = 0;
  virtual Result<ptype::PreferenceOption> GetPreferenceOption(const pkey::Key& key, ptype::PreferenceOption def) = 0;
  virtual Result<std::string> GetString(const pkey::Key& key, std::string def) = 0;
  virtual Result<std::vector<std::string>> GetStringArray(const pkey::Key& key, std::vector<std::string> def) = 0;
  virtual Result<uint64_t> GetUint64(const pkey::Key& key, uint64_t def) = 0;
  virtual Result<ptype::Visibility> GetVisibility(const pkey::Key& key) = 0;
  virtual Result<bool> HasAnyOf(const std::vector<pkey::Key>& keys) = 0;
  // Returns the function that undoes the registration.
  virtual Result<std::function<void()>> RegisterChangeCallback(const std::string& user_id, ChangeCallback cb) = 0;
  virtual void SetDebugLoggingEnabled(bool enabled) = 0;
};

// Defaults for every read, nothing configured, no change ever. Tests derive
// from it to configure a setting or two.
class NoPolicyClient : public Client {
 public:
  Result<bool> GetBoolean(const pkey::Key&, bool def) override { return def; }
  Result<Duration> GetDuration(const pkey::Key&, Duration def) override { return def; }
  Result<setting::SnapshotPtr> GetPolicySnapshot(const std::string&) override { return setting::SnapshotPtr(); }
  Result<ptype::PreferenceOption> GetPreferenceOption(const pkey::Key&, ptype::PreferenceOption def) override {
    return def;
  }
  Result<std::string> GetString(const pkey::Key&, std::string def) override { return def; }
  Result<std::vector<std::string>> GetStringArray(const pkey::Key&, std::vector<std::string> def) override {
    return def;
  }
  Result<uint64_t> GetUint64(const pkey::Key&, uint64_t def) override { return def; }
  Result<ptype::Visibility> GetVisibility(const pkey::Key&) override { return ptype::kVisibleByPolicy; }
  Result<bool> HasAnyOf(const std::vector<pkey::Key>&) override { return false; }
  Result<std::function<void()>> RegisterChangeCallback(const std::string&, ChangeCallback) override {
    return std::function<void()>([] {});
  }
  void SetDebugLoggingEnabled(bool) override {}
};

// The process's client.
Client& Get();

}  // namespace halvern::policyclient
