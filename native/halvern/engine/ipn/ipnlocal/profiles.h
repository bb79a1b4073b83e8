// File: ipn/ipnlocal/profiles.h
//
// The profile manager: the table of known login profiles, the current
// profile and its preferences, all kept in the state store.
//
// The backend is the only caller and calls every operation with its own
// mutex held; the manager has no lock. Views handed out are read-only and
// are replaced, never changed.
//
// A failed store write leaves memory as it was: the operation returns the
// error, the current profile and preferences stay the previous ones, and
// the keys already written for it are put back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "health/health.h"
#include "ipn/ipnlocal/known_profiles.h"
#include "ipn/ipnlocal/state_batch.h"
#include "ipn/login_profile.h"
#include "ipn/prefs.h"
#include "ipn/state_store.h"
#include "types/logger/logger.h"

namespace halvern::ipnlocal {

// "profile not found"
const Error& ErrProfileNotFound();
// "profile access denied"
const Error& ErrProfileAccessDenied();

// What the backend's extension host hears of profile changes.
class ProfileChangeListener {
 public:
  virtual ~ProfileChangeListener() = default;
  // same_node: the current profile was updated in place, not replaced.
  virtual void NotifyProfileChange(const ipn::LoginProfileView& profile, const ipn::PrefsView& prefs,
                                   bool same_node) = 0;
  virtual void NotifyProfilePrefsChanged(const ipn::LoginProfileView& profile, const ipn::PrefsView& old_prefs,
                                         const ipn::PrefsView& new_prefs) = 0;
};

using StateChangeHook =
    std::function<void(const ipn::LoginProfileView& profile, const ipn::PrefsView& prefs, bool same_node)>;

class ProfileManager {
 public:
  struct Switched {
    ipn::LoginProfileView profile;  // the current profile afterwards
    bool changed = false;
  };

  ProfileManager(const ProfileManager&) = delete;
  ProfileManager& operator=(const ProfileManager&) = delete;

  // Read by the backend.
  const ipn::LoginProfileView& CurrentProfile() const { return current_profile_; }
  const ipn::PrefsView& CurrentPrefs() const { return prefs_; }
  const ipn::WindowsUserID& CurrentUserID() const { return current_user_id_; }

  // Set by the backend after construction; the listener must outlive the
  // manager.
  void SetExtensionHost(ProfileChangeListener* host) { ext_host_ = host; }
  void SetStateChangeHook(StateChangeHook hook) { state_change_hook_ = std::move(hook); }

  // Makes profile current (an invalid view: a new empty profile), loading
  // its saved preferences.
  Result<Switched> SwitchToProfile(const ipn::LoginProfileView& profile);
  Result<Switched> SwitchToProfileByID(const ipn::ProfileID& id);
  Result<ipn::LoginProfileView> ProfileByID(const ipn::ProfileID& id) const;
  // The ID of the current user's profile of that name, or empty.
  ipn::ProfileID ProfileIDForName(const std::string& name) const;

  // Saves new preferences for the current profile. After a completed login
  // the profile gets an ID and is saved, and older profiles of the same
  // node or user at the same server merge into the oldest of them.
  Error SetPrefs(const ipn::PrefsView& prefs, const ipn::NetworkProfile& np);
  // Saves preferences for profile, which must be current unless it has a
  // key; also used for file-sharing changes.
  Error SetProfilePrefsNoPermCheck(const ipn::LoginProfileView& profile, const ipn::PrefsView& prefs);

  Error DeleteProfile(const ipn::ProfileID& id);
  Error DeleteAllProfilesForUser();
  // Writes one key unless it already holds value.
  Error WriteState(const ipn::StateKey& key, std::string_view value);

  // The known profiles uid may access (all for an empty uid), oldest first,
  // then by name and domain.
  std::vector<ipn::LoginProfileView> AllProfilesFor(const ipn::WindowsUserID& uid) const;
  std::vector<ipn::LoginProfileView> MatchingProfiles(
      const ipn::WindowsUserID& uid, const std::function<bool(const ipn::LoginProfileView&)>& pred) const;
  // The first match in listing order, or an invalid view.
  ipn::LoginProfileView FindProfileByName(const ipn::WindowsUserID& uid, const std::string& name) const;
  ipn::LoginProfileView FindProfileByKey(const ipn::WindowsUserID& uid, const ipn::StateKey& key) const;

 private:
  friend Result<std::unique_ptr<ProfileManager>> NewProfileManagerWithGOOS(std::shared_ptr<ipn::StateStore>,
                                                                          logger::Logf, health::Tracker, std::string);

  ProfileManager(std::shared_ptr<ipn::StateStore> store, logger::Logf logf, health::Tracker health, std::string goos,
                 KnownProfiles known);

  template <typename... A>
  void dlogf(std::string_view format, const A&... args) const;

  bool Accessible(const ipn::LoginProfile& p) const;
  Error CheckAccess(const ipn::LoginProfile& p) const;
  ipn::ProfileID NewUnusedID(const KnownProfiles& known) const;
  ipn::LoginProfileView NewEmptyProfile() const;
  ipn::LoginProfileView FindProfile(const ipn::WindowsUserID& uid, const std::string& what,
                                    const std::function<bool(const ipn::LoginProfile&)>& pred) const;

  Result<ipn::PrefsView> LoadSavedPrefs(const ipn::StateKey& key) const;
  Result<ipn::LoginProfileView> MigrateFromLegacyPrefs(const ipn::WindowsUserID& uid);

  // The record that prefs and np make of base, given an ID, key and
  // creation time on its first save after a login.
  ipn::LoginProfile UpdatedRecord(const ipn::LoginProfileView& base, const ipn::PrefsView& prefs,
                                  const ipn::NetworkProfile& np, const KnownProfiles& known) const;
  // Saves the prefs of a completed login for base in batch, as the current
  // profile (becoming current when it is not) and the user's default;
  // memory changes only when every write succeeded.
  Result<ipn::LoginProfileView> SaveCurrent(StateBatch& batch, KnownProfiles known, const ipn::LoginProfileView& base,
                                            const ipn::PrefsView& prefs, const ipn::NetworkProfile& np);
  // Saves a profile that is not current; memory changes only on success.
  Result<ipn::LoginProfileView> SaveOther(const ipn::LoginProfileView& base, const ipn::PrefsView& prefs,
                                          const ipn::NetworkProfile& np);

  Error WriteKnownProfiles(StateBatch& batch, const KnownProfiles& known) const;
  Error WritePrefsToStore(StateBatch& batch, const ipn::StateKey& key, const ipn::PrefsView& prefs) const;
  Error WriteUnattendedMode(StateBatch& batch, const ipn::LoginProfile& current, const ipn::PrefsView& prefs) const;
  ipn::StateKey DefaultProfileKey() const;
  Error SetProfileAsUserDefault(const ipn::LoginProfileView& profile);

  void SetKnownProfiles(KnownProfiles known);
  // Installs prefs for the current profile, telling the hook and the
  // listener when they differ from the old ones.
  void InstallPrefs(const ipn::PrefsView& prefs);
  void NotifyProfileChange(bool same_node);
  void UpdateHealth() const;

  const std::string goos_;
  const std::shared_ptr<ipn::StateStore> store_;
  const logger::Logf logf_;
  const health::Tracker health_;
  ipn::WindowsUserID current_user_id_;
  KnownProfiles known_profiles_;
  ipn::LoginProfileView current_profile_;
  ipn::PrefsView prefs_;
  StateChangeHook state_change_hook_;
  ProfileChangeListener* ext_host_ = nullptr;
};

// goos is the operating-system name the manager behaves as; only "windows"
// changes anything (the unattended start key).
Result<std::unique_ptr<ProfileManager>> NewProfileManagerWithGOOS(std::shared_ptr<ipn::StateStore> store,
                                                                 logger::Logf logf, health::Tracker health,
                                                                 std::string goos);

}  // namespace halvern::ipnlocal
