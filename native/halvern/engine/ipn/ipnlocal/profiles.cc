/*
 * Keeps the login profiles and the current profile's preferences in memory and in step with a
 * state store. One store key holds the list of known profiles, each saved profile has its
 * preferences under its own key, and further keys record which profile to start with. Changes are
 * prepared on a copy of the list, written through a StateBatch and installed in memory once the
 * writes have succeeded; hooks and the extension host hear of them last. A profile without an ID
 * lives in memory until a login completes. The class takes no lock, so callers must serialize
 * access.
 */
#include "ipn/ipnlocal/profiles.h"

#include <algorithm>
#include <utility>

#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "ipn/ipnlocal/noop_attestation_key.h"
#include "util/clientmetric/clientmetric.h"
#include "util/rands/rands.h"

namespace halvern::ipnlocal {
namespace {

using ipn::LoginProfile;
using ipn::LoginProfileView;
using ipn::PrefsView;

constexpr std::string_view kKnownProfilesKey = "_profiles";
// Used when no user is set; with a user, the key is the prefix below followed by the user ID.
constexpr std::string_view kCurrentProfileKey = "_current-profile";
constexpr std::string_view kCurrentUserProfileKeyPrefix = "_current/";
// On Windows the start profile is read from here instead, and the key is written only while the
// current profile asks to run unattended.
constexpr std::string_view kUnattendedStartKey = "server-mode-start-key";
constexpr std::string_view kLegacyPrefsKey = "_daemon";
constexpr std::string_view kProfileKeyPrefix = "profile-";
// Legacy state of this platform carries no migration sentinel.
constexpr std::string_view kMigrationSentinel = "";

clientmetric::Metric* const kMetricNew = clientmetric::NewCounter("profiles_new");
clientmetric::Metric* const kMetricSwitch = clientmetric::NewCounter("profiles_switch");
clientmetric::Metric* const kMetricDelete = clientmetric::NewCounter("profiles_delete");
clientmetric::Metric* const kMetricDeleteAll = clientmetric::NewCounter("profiles_delete_all");
clientmetric::Metric* const kMetricMigration = clientmetric::NewCounter("profiles_migration");
clientmetric::Metric* const kMetricMigrationError = clientmetric::NewCounter("profiles_migration_error");
clientmetric::Metric* const kMetricMigrationSuccess = clientmetric::NewCounter("profiles_migration_success");
// A gauge, not a counter: it is set to the size of the known list whenever that list is installed.
clientmetric::Metric* const kMetricCount = clientmetric::NewGauge("profiles_count");

bool DebugProfiles() {
  static const std::function<bool()> knob = envknob::RegisterBool("QV_DEBUG_PROFILES");
  return knob();
}

// The preferences of a profile that has none saved.
const PrefsView& DefaultPrefs() {
  // Allocated once and never freed, so the reference stays valid even during static destruction at
  // exit.
  static const PrefsView& prefs = *new PrefsView([] {
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = false;
    p.LoggedOut = true;
    return p;
  }());
  return prefs;
}

// A node ID and a login name must both be present. This decides whether a profile earns an ID and
// is saved, so a half-finished login stays in memory.
bool HasCompletedLogin(const PrefsView& prefs) {
  const persist::PersistView ps = prefs.Persist();
  return ps.Valid() && !ps->NodeID.empty() && !ps->UserProfile.LoginName.empty();
}

// The key a profile starts from: an absent key gives empty text.
Result<std::string> ReadAutoStartKey(ipn::StateStore& store, const std::string& goos) {
  const ipn::StateKey key(goos == "windows" ? kUnattendedStartKey : kCurrentProfileKey);
  Result<std::string> v = store.ReadState(key);
  if (v.ok()) return v;
  if (Is(v.error(), ipn::ErrStateNotExist())) return std::string();
  return Errorf("calling ReadState on state store: %w", v.error());
}

// An absent key means no profiles yet. Other read errors and unreadable lists fail, so a damaged
// store is not mistaken for an empty one.
Result<KnownProfiles> ReadKnownProfiles(ipn::StateStore& store) {
  Result<std::string> v = store.ReadState(ipn::StateKey(kKnownProfilesKey));
  if (!v.ok()) {
    if (Is(v.error(), ipn::ErrStateNotExist())) return KnownProfiles();
    return Errorf("calling ReadState on state store: %w", v.error());
  }
  Result<KnownProfiles> known = UnmarshalKnownProfiles(*v);
  if (!known.ok()) return Errorf("unmarshaling known profiles: %w", known.error());
  return known;
}

}  // namespace

const Error& ErrProfileNotFound() {
  static const Error& e = *new Error(Error::New("profile not found"));
  return e;
}

const Error& ErrProfileAccessDenied() {
  static const Error& e = *new Error(Error::New("profile access denied"));
  return e;
}

ProfileManager::ProfileManager(std::shared_ptr<ipn::StateStore> store, logger::Logf logf, health::Tracker health,
                               std::string goos, KnownProfiles known)
    : goos_(std::move(goos)),
      store_(std::move(store)),
      logf_(logger::WithPrefix(std::move(logf), "pm: ")),
      health_(std::move(health)),
      known_profiles_(std::move(known)) {}

// Picks the start profile in three steps: the one the start key names, else one migrated from
// legacy preferences when nothing is saved and the platform is not Windows, else a blank one. The
// final SwitchToProfile sets current_profile_, which the other methods dereference without
// checking.
Result<std::unique_ptr<ProfileManager>> NewProfileManagerWithGOOS(std::shared_ptr<ipn::StateStore> store,
                                                                 logger::Logf logf, health::Tracker health,
                                                                 std::string goos) {
  HV_ASSIGN_OR_RETURN(std::string start_key, ReadAutoStartKey(*store, goos));
  HV_ASSIGN_OR_RETURN(KnownProfiles known, ReadKnownProfiles(*store));
  kMetricCount->Set(static_cast<int64_t>(known.size()));
  // Taken now because known is moved into the manager below.
  const bool nothing_saved = known.empty();
  std::unique_ptr<ProfileManager> pm(
      new ProfileManager(std::move(store), std::move(logf), std::move(health), std::move(goos), std::move(known)));

  LoginProfileView start;
  if (!start_key.empty()) {
    start = pm->FindProfileByKey("", start_key);
  } else if (nothing_saved && pm->goos_ != "windows") {
    pm->dlogf("no known profiles; trying to migrate from legacy prefs");
    if (Result<LoginProfileView> migrated = pm->MigrateFromLegacyPrefs(""); migrated.ok()) {
      start = *migrated;
    } else {
      // A failed migration is logged and startup goes on with a blank profile.
      pm->logf_("%v", migrated.error());
    }
  }
  if (!start.Valid()) {
    LoginProfile fresh;
    // The text after the five characters of "user-" becomes the owner: "user-abc" gives a blank
    // profile for user "abc". Any other key that matches no known profile gives a blank profile
    // without an owner.
    if (start_key.starts_with("user-")) fresh.LocalUserID = start_key.substr(5);
    start = LoginProfileView(std::move(fresh));
  }
  HV_RETURN_IF_ERROR(pm->SwitchToProfile(start).error());
  return pm;
}

template <typename... A>
void ProfileManager::dlogf(std::string_view format, const A&... args) const {
  if (DebugProfiles()) logf_(format, args...);
}

// With no current user set, all profiles are accessible.
bool ProfileManager::Accessible(const LoginProfile& p) const {
  return current_user_id_.empty() || p.LocalUserID == current_user_id_;
}

Error ProfileManager::CheckAccess(const LoginProfile& p) const {
  return Accessible(p) ? Error() : ErrProfileAccessDenied();
}

// Checks against the list passed in, so it must be the copy about to be saved, not an older one.
// It draws again on a collision.
ipn::ProfileID ProfileManager::NewUnusedID(const KnownProfiles& known) const {
  for (;;) {
    ipn::ProfileID id = rands::HexString(4);
    if (!known.contains(id)) return id;
  }
}

// Keeps the current user as owner, unlike an invalid view given to SwitchToProfile, which yields a
// profile with no owner.
LoginProfileView ProfileManager::NewEmptyProfile() const {
  LoginProfile p;
  p.LocalUserID = current_user_id_;
  return LoginProfileView(std::move(p));
}

// ---- switching ----

Result<ProfileManager::Switched> ProfileManager::SwitchToProfile(const LoginProfileView& profile) {
  // Everything that can fail is done on local variables first. An unknown ID or unreadable
  // preferences therefore return with the current profile and its preferences unchanged.
  PrefsView prefs = DefaultPrefs();
  LoginProfileView next;
  if (!profile.Valid()) {
    next = LoginProfileView(LoginProfile());
  } else {
    const bool current_valid = current_profile_.Valid();
    // The same object, or the same non-empty ID, is no change. Empty IDs are not compared here,
    // since two unsaved profiles may still differ.
    if (profile.get() == current_profile_.get() ||
        (current_valid && !profile->ID.empty() && profile->ID == current_profile_->ID)) {
      return Switched{current_profile_, false};
    }
    // A blank profile replacing an equal one counts as no change only while the preferences are
    // still the defaults. If they were edited, the switch goes ahead and discards the edits.
    if (profile->ID.empty() && current_valid && profile.Equals(current_profile_) && prefs_.Equals(DefaultPrefs())) {
      return Switched{current_profile_, false};
    }
    if (!profile->ID.empty()) {
      auto it = known_profiles_.find(profile->ID);
      if (it == known_profiles_.end()) {
        return Errorf("[unexpected] %w: %s (%s)", ErrProfileNotFound(), profile->Name, profile->ID);
      }
      // The manager's own record is used, so a caller holding an outdated view cannot bring old
      // fields back.
      next = it->second;
      Result<PrefsView> loaded = LoadSavedPrefs(next->Key);
      if (!loaded.ok()) {
        return Errorf("failed to load profile prefs for %s (%s): %w", next->Name, next->ID, loaded.error());
      }
      prefs = *loaded;
    } else {
      next = LoginProfileView(*profile.AsStruct());
    }
  }
  (next->ID.empty() ? kMetricNew : kMetricSwitch)->Add(1);

  prefs_ = std::move(prefs);
  UpdateHealth();
  current_profile_ = std::move(next);
  // The current user follows the profile, which changes what Accessible allows and which key
  // DefaultProfileKey returns. It has to be set before the default is written below.
  current_user_id_ = current_profile_->LocalUserID;
  // The switch stands even if the default cannot be stored; the failure is only logged.
  if (Error err = SetProfileAsUserDefault(current_profile_)) {
    logf_("failed to set %s (%s) as the default profile: %v", current_profile_->Name, current_profile_->ID, err);
  }
  // Called last, so the hook sees the new profile and preferences already in place.
  if (state_change_hook_) state_change_hook_(current_profile_, prefs_, false);
  return Switched{current_profile_, true};
}

Result<ProfileManager::Switched> ProfileManager::SwitchToProfileByID(const ipn::ProfileID& id) {
  // Returns before the access check, because the profile is already in use.
  if (id == current_profile_->ID) return Switched{current_profile_, false};
  HV_ASSIGN_OR_RETURN(LoginProfileView profile, ProfileByID(id));
  return SwitchToProfile(profile);
}

Result<LoginProfileView> ProfileManager::ProfileByID(const ipn::ProfileID& id) const {
  LoginProfileView profile;
  // The current profile is looked at first because an unsaved one has an empty ID and is not in
  // the known list.
  if (id == current_profile_->ID) {
    profile = current_profile_;
  } else if (auto it = known_profiles_.find(id); it != known_profiles_.end()) {
    profile = it->second;
  } else {
    return ErrProfileNotFound();
  }
  HV_RETURN_IF_ERROR(CheckAccess(*profile));
  return profile;
}

ipn::ProfileID ProfileManager::ProfileIDForName(const std::string& name) const {
  const LoginProfileView p = FindProfileByName(current_user_id_, name);
  return p.Valid() ? p->ID : ipn::ProfileID();
}

// ---- preferences ----

Result<PrefsView> ProfileManager::LoadSavedPrefs(const ipn::StateKey& key) const {
  Result<std::string> bytes = store_->ReadState(key);
  if (!bytes.ok()) {
    if (Is(bytes.error(), ipn::ErrStateNotExist())) return DefaultPrefs();
    return bytes.error();
  }
  // An empty value is treated like an absent key: both give the default preferences.
  if (bytes->empty()) return DefaultPrefs();

  ipn::Prefs prefs = ipn::NewPrefs();
  if (Error err = ipn::PrefsFromBytes(*bytes, &prefs)) {
    // Saved by a build with a hardware attestation key this platform cannot
    // load: read it into a key that stands for none.
    prefs = ipn::NewPrefs();
    // The preferences are rebuilt before the second attempt, so nothing from the failed parse
    // carries over. If this attempt fails too, its error is returned and the first one is not
    // reported.
    prefs.Persist.emplace().AttestationKey = persist::OwnedAttestationKey(std::make_unique<NoopAttestationKey>());
    if (Error again = ipn::PrefsFromBytes(*bytes, &prefs)) return Errorf("parsing saved prefs: %w", again);
    logf_(
        "failed to parse savedPrefs with attestation key (error: %v) but parsing without the attestation key "
        "succeeded; will proceed without using the old attestation key",
        err);
  }
  logf_("using backend prefs for %q: %v", key, prefs.Pretty());

  // Our own coordination server's older name stands for the default.
  if (prefs.ControlURL == ipn::LegacyLoginURL() && ipn::LegacyLoginURL() != ipn::DefaultControlURL()) {
    prefs.ControlURL.clear();
  }
  // Only an explicit true is cleared, back to unset; an explicit false is kept as the user's
  // choice.
  if (prefs.AutoUpdate.Apply.EqualBool(true) && !feature::CanAutoUpdate()) prefs.AutoUpdate.Apply.Clear();
  return PrefsView(std::move(prefs));
}

// Before a login is complete, this just updates the current profile. Afterwards it looks for known
// profiles of the same account or node on the same server, keeps one and drops the rest, so
// logging in again does not add a second entry.
Error ProfileManager::SetPrefs(const PrefsView& prefs, const ipn::NetworkProfile& np) {
  if (!HasCompletedLogin(prefs)) return SetProfilePrefsNoPermCheck(current_profile_, prefs);

  const persist::PersistView ps = prefs.Persist();
  StateBatch batch(*store_, logf_);
  // A working copy: if a later write fails, known_profiles_ still holds the old list.
  KnownProfiles known = known_profiles_;
  LoginProfileView kept = current_profile_;
  const std::vector<LoginProfileView> matches =
      MatchingProfiles(current_user_id_, [&](const LoginProfileView& p) {
        // The server must match along with the user or the node. The same user on a new node
        // matches by user ID, while the same user ID on another server is a different account and
        // does not.
        return p->ControlURL == prefs->ControlURL &&
               (p->UserProfile.ID == ps->UserProfile.ID || p->NodeID == ps->NodeID);
      });
  if (!matches.empty()) {
    // Matches are sorted by creation time, so the oldest profile survives and keeps its ID and
    // key. With three matches, the second and third are removed.
    kept = matches.front();
    for (size_t i = 1; i < matches.size(); ++i) {
      // A duplicate whose preferences cannot be removed stays known.
      if (Error err = batch.Write(matches[i]->Key, std::nullopt)) {
        logf_("removing duplicate profile %s: %v", matches[i]->ID, err);
        continue;
      }
      known.erase(matches[i]->ID);
    }
  }
  return SaveCurrent(batch, std::move(known), kept, prefs, np).error();
}

ipn::LoginProfile ProfileManager::UpdatedRecord(const LoginProfileView& base, const PrefsView& prefs,
                                                const ipn::NetworkProfile& np, const KnownProfiles& known) const {
  LoginProfile rec = *base.AsStruct();
  const persist::PersistView ps = prefs.Persist();
  // ID, key and creation time are given once, at the first completed login, and never change after
  // that. ID "1a2b" gets the key "profile-1a2b". Without a completed login the ID stays empty,
  // which tells callers not to save the record.
  if (rec.ID.empty()) {
    if (HasCompletedLogin(prefs)) {
      rec.ID = NewUnusedID(known);
      rec.Key = std::string(kProfileKeyPrefix) + rec.ID;
      rec.Created = Time::Now();
    }
    if (rec.LocalUserID.empty()) rec.LocalUserID = current_user_id_;
  }
  if (ps.Valid()) {
    rec.UserProfile = wire::Clone(ps->UserProfile);
    if (rec.UserProfile.DisplayName.empty()) rec.UserProfile.DisplayName = rec.UserProfile.LoginName;
    rec.NodeID = ps->NodeID;
  } else {
    // Without login data the account fields are cleared, so the record does not go on showing the
    // previous user.
    rec.UserProfile = corvcfg::UserProfile();
    rec.NodeID = corvcfg::StableNodeID();
  }
  rec.Name = prefs->ProfileName.empty() ? rec.UserProfile.LoginName : prefs->ProfileName;
  rec.ControlURL = prefs->ControlURL;
  rec.NetworkProfile = np;
  return rec;
}

// Writes the list, the preferences, the unattended start key and the default key, in that order,
// and changes memory only after all four have succeeded. An early return leaves the profile in use
// as it was.
Result<LoginProfileView> ProfileManager::SaveCurrent(StateBatch& batch, KnownProfiles known,
                                                     const LoginProfileView& base, const PrefsView& prefs,
                                                     const ipn::NetworkProfile& np) {
  HV_RETURN_IF_ERROR(CheckAccess(*base));
  // After a login the record always has an ID and a key.
  const LoginProfileView rec(UpdatedRecord(base, prefs, np, known));
  known[rec->ID] = rec;
  HV_RETURN_IF_ERROR(WriteKnownProfiles(batch, known));
  HV_RETURN_IF_ERROR(WritePrefsToStore(batch, rec->Key, prefs));
  HV_RETURN_IF_ERROR(WriteUnattendedMode(batch, *rec, prefs));
  HV_RETURN_IF_ERROR(batch.Write(DefaultProfileKey(), rec->Key));
  batch.Keep();

  // The store holds all of it; memory follows.
  SetKnownProfiles(std::move(known));
  // When the login belongs to another known profile, listeners are first told of the move to it,
  // with same_node false. The updated record then follows as a second change with same_node true,
  // so a switch is not confused with an edit of the same profile.
  if (!base.Equals(current_profile_)) {
    current_profile_ = base;
    prefs_ = prefs;
    NotifyProfileChange(false);
  }
  // Compared before current_profile_ is replaced; afterwards the two would always be equal.
  const bool changed = !rec.Equals(current_profile_);
  current_profile_ = rec;
  if (changed) {
    prefs_ = prefs;
    NotifyProfileChange(true);
  } else {
    // The record is unchanged, so only a preference change is announced, and none if the
    // preferences are equal too, as they are right after the step above.
    InstallPrefs(prefs);
  }
  UpdateHealth();
  return rec;
}

// Saves a profile without making it current or notifying anyone; migration uses it before the
// switch.
Result<LoginProfileView> ProfileManager::SaveOther(const LoginProfileView& base, const PrefsView& prefs,
                                                   const ipn::NetworkProfile& np) {
  HV_RETURN_IF_ERROR(CheckAccess(*base));
  KnownProfiles known = known_profiles_;
  const LoginProfileView rec(UpdatedRecord(base, prefs, np, known));
  // No completed login, so nothing is written and the caller gets an in-memory record.
  if (rec->ID.empty()) return rec;
  StateBatch batch(*store_, logf_);
  known[rec->ID] = rec;
  HV_RETURN_IF_ERROR(WriteKnownProfiles(batch, known));
  HV_RETURN_IF_ERROR(WritePrefsToStore(batch, rec->Key, prefs));
  batch.Keep();
  SetKnownProfiles(std::move(known));
  return rec;
}

Error ProfileManager::SetProfilePrefsNoPermCheck(const LoginProfileView& profile, const PrefsView& prefs) {
  // Compares object identity, not IDs: a separate copy of the current profile counts as another
  // one and is saved without touching the preferences in memory.
  const bool is_current = profile.get() == current_profile_.get();
  if (!is_current && (!profile.Valid() || profile->Key.empty())) {
    return Error::New("cannot set prefs for a non-current in-memory profile");
  }
  StateBatch batch(*store_, logf_);
  // For a current profile that is not yet saved the key is empty and this writes nothing, so its
  // preferences live in memory until login.
  HV_RETURN_IF_ERROR(WritePrefsToStore(batch, profile->Key, prefs));
  if (is_current) HV_RETURN_IF_ERROR(WriteUnattendedMode(batch, *profile, prefs));
  batch.Keep();
  if (is_current) {
    InstallPrefs(prefs);
    UpdateHealth();
  }
  return Error();
}

// ---- deleting ----

Error ProfileManager::DeleteProfile(const ipn::ProfileID& id) {
  HV_ASSIGN_OR_RETURN(LoginProfileView profile, ProfileByID(id));
  // An unsaved profile has nothing in the store; deleting it swaps in a blank one, which also
  // discards edited preferences.
  if (profile->ID.empty()) return SwitchToProfile(NewEmptyProfile()).error();

  StateBatch batch(*store_, logf_);
  HV_RETURN_IF_ERROR(batch.Write(profile->Key, std::nullopt));
  KnownProfiles known = known_profiles_;
  known.erase(profile->ID);
  HV_RETURN_IF_ERROR(WriteKnownProfiles(batch, known));
  batch.Keep();
  SetKnownProfiles(std::move(known));
  kMetricDelete->Add(1);
  // ProfileByID returns the current view itself when the ID matches, so comparing pointers is
  // enough here. The switch comes after the list is installed, so the deleted profile can no
  // longer be found.
  if (profile.get() == current_profile_.get()) return SwitchToProfile(NewEmptyProfile()).error();
  return Error();
}

Error ProfileManager::DeleteAllProfilesForUser() {
  kMetricDeleteAll->Add(1);
  StateBatch batch(*store_, logf_);
  // Entries are erased from the copy because the loop walks known_profiles_, and erasing from the
  // map being walked would invalidate its iterator.
  KnownProfiles known = known_profiles_;
  bool current_deleted = false;
  for (const auto& [id, profile] : known_profiles_) {
    if (!Accessible(*profile)) continue;
    HV_RETURN_IF_ERROR(batch.Write(profile->Key, std::nullopt));
    known.erase(id);
    current_deleted = current_deleted || id == current_profile_->ID;
  }
  HV_RETURN_IF_ERROR(WriteKnownProfiles(batch, known));
  batch.Keep();
  SetKnownProfiles(std::move(known));
  // An unsaved current profile is not in the list, so it needs its own test to be reset along with
  // the saved ones.
  if (current_deleted || current_profile_->ID.empty()) return SwitchToProfile(NewEmptyProfile()).error();
  return Error();
}

Error ProfileManager::WriteState(const ipn::StateKey& key, std::string_view value) {
  return ipn::WriteState(*store_, key, value);
}

// ---- listing ----

std::vector<LoginProfileView> ProfileManager::AllProfilesFor(const ipn::WindowsUserID& uid) const {
  std::vector<LoginProfileView> out;
  for (const auto& [id, p] : known_profiles_) {
    // An empty uid selects the profiles of all users.
    if (uid.empty() || p->LocalUserID == uid) out.push_back(p);
  }
  // Oldest first, then by name and domain, so the result does not depend on the map's order.
  // SetPrefs and the Find methods take the first element and rely on this.
  std::sort(out.begin(), out.end(), [](const LoginProfileView& a, const LoginProfileView& b) {
    if (!a->Created.Equal(b->Created)) return a->Created.Before(b->Created);
    if (a->Name != b->Name) return a->Name < b->Name;
    return a->NetworkProfile.DomainName < b->NetworkProfile.DomainName;
  });
  return out;
}

std::vector<LoginProfileView> ProfileManager::MatchingProfiles(
    const ipn::WindowsUserID& uid, const std::function<bool(const LoginProfileView&)>& pred) const {
  std::vector<LoginProfileView> out = AllProfilesFor(uid);
  std::erase_if(out, [&](const LoginProfileView& p) { return !pred(p); });
  return out;
}

LoginProfileView ProfileManager::FindProfileByName(const ipn::WindowsUserID& uid, const std::string& name) const {
  const std::vector<LoginProfileView> found =
      MatchingProfiles(uid, [&](const LoginProfileView& p) { return p->Name == name; });
  if (found.size() > 1) logf_("[unexpected] multiple profiles with the same name");
  // With several matches, the oldest is returned after the log line.
  return found.empty() ? LoginProfileView() : found.front();
}

LoginProfileView ProfileManager::FindProfileByKey(const ipn::WindowsUserID& uid, const ipn::StateKey& key) const {
  const std::vector<LoginProfileView> found =
      MatchingProfiles(uid, [&](const LoginProfileView& p) { return p->Key == key; });
  if (found.size() > 1) logf_("[unexpected] multiple profiles with the same key");
  return found.empty() ? LoginProfileView() : found.front();
}

// ---- migration ----

Result<LoginProfileView> ProfileManager::MigrateFromLegacyPrefs(const ipn::WindowsUserID& uid) {
  kMetricMigration->Add(1);
  Result<PrefsView> legacy = LoadSavedPrefs(ipn::StateKey(kLegacyPrefsKey));
  if (!legacy.ok()) {
    kMetricMigrationError->Add(1);
    return Errorf("load legacy prefs: %w", Errorf("calling ReadState on state store: %w", legacy.error()));
  }
  logf_("migrating %q profile to new format", kLegacyPrefsKey);
  dlogf("loaded legacy preferences; sentinel=%q", kMigrationSentinel);
  LoginProfile fresh;
  fresh.LocalUserID = uid;
  Result<LoginProfileView> migrated = SaveOther(LoginProfileView(std::move(fresh)), *legacy, ipn::NetworkProfile());
  if (!migrated.ok()) {
    kMetricMigrationError->Add(1);
    return Errorf("migrating _daemon profile: %w", migrated.error());
  }
  dlogf("completed legacy preferences migration with sentinel=%q", kMigrationSentinel);
  kMetricMigrationSuccess->Add(1);
  return migrated;
}

// ---- writing ----

Error ProfileManager::WriteKnownProfiles(StateBatch& batch, const KnownProfiles& known) const {
  HV_ASSIGN_OR_RETURN(std::string json, MarshalKnownProfiles(known));
  return batch.Write(ipn::StateKey(kKnownProfilesKey), json);
}

Error ProfileManager::WritePrefsToStore(StateBatch& batch, const ipn::StateKey& key, const PrefsView& prefs) const {
  // An empty key marks a profile that exists only in memory; skipping it is success, not failure.
  if (key.empty()) return Error();
  Error err = batch.Write(key, prefs.ToBytes());
  if (err) logf_("WriteState(%q): %v", key, err);
  return err;
}

Error ProfileManager::WriteUnattendedMode(StateBatch& batch, const LoginProfile& current,
                                          const PrefsView& prefs) const {
  if (goos_ != "windows") return Error();
  // Left unset, it removes the stored key, so a profile that stops asking to run unattended is not
  // started that way again.
  std::optional<std::string_view> start;
  if (!current.Key.empty() && prefs->ForceDaemon) start = current.Key;
  return batch.Write(ipn::StateKey(kUnattendedStartKey), start);
}

ipn::StateKey ProfileManager::DefaultProfileKey() const {
  if (current_user_id_.empty()) return ipn::StateKey(kCurrentProfileKey);
  // For user "u1" the key is "_current/u1", which gives each user a separate default.
  return std::string(kCurrentUserProfileKeyPrefix) + current_user_id_;
}

Error ProfileManager::SetProfileAsUserDefault(const LoginProfileView& profile) {
  // A blank profile has no key to record, so the stored default stays as it was.
  if (profile->Key.empty()) return Error();
  HV_RETURN_IF_ERROR(CheckAccess(*profile));
  return ipn::WriteState(*store_, DefaultProfileKey(), profile->Key);
}

// ---- memory ----

void ProfileManager::SetKnownProfiles(KnownProfiles known) {
  known_profiles_ = std::move(known);
  kMetricCount->Set(static_cast<int64_t>(known_profiles_.size()));
}

void ProfileManager::InstallPrefs(const PrefsView& prefs) {
  // The new preferences are in place before anyone is notified, and the old ones are kept for the
  // comparison and for the extension host. Equal preferences cause no notification.
  const PrefsView old = std::exchange(prefs_, prefs);
  if (old.Equals(prefs_)) return;
  if (state_change_hook_) state_change_hook_(current_profile_, prefs_, true);
  if (ext_host_) ext_host_->NotifyProfilePrefsChanged(current_profile_, old, prefs_);
}

void ProfileManager::NotifyProfileChange(bool same_node) {
  // The hook runs before the extension host. Both may be unset.
  if (state_change_hook_) state_change_hook_(current_profile_, prefs_, same_node);
  if (ext_host_) ext_host_->NotifyProfileChange(current_profile_, prefs_, same_node);
}

void ProfileManager::UpdateHealth() const {
  // Nothing is reported without a tracker or before preferences are loaded.
  if (!health_ || !prefs_.Valid()) return;
  health_.SetAutoUpdatePrefs(prefs_->AutoUpdate.Check, prefs_->AutoUpdate.Apply);
}

}  // namespace halvern::ipnlocal
