// Profile operations: list, create, switch, delete and reset. Every change
// of the current profile tears the node down through NoState and starts it
// again for the profile that is current afterwards.
#include <filesystem>
#include <system_error>

#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"

namespace halvern::ipnlocal {

namespace {

// The form ProfileManager gives new profiles: 1-16 lower-case hex digits.
// Anything else may not name a directory to remove.
bool profileIDValid(const ipn::ProfileID& id) {
  if (id.empty() || id.size() > 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Returns a copy made under mu_, so the caller can read it without the lock; an invalid view
// becomes a blank profile.
ipn::LoginProfile LocalBackend::CurrentProfile() {
  MutexLock l(mu_);
  const ipn::LoginProfileView p = pm_->CurrentProfile();
  return p.Valid() ? *p : ipn::LoginProfile();
}

std::vector<ipn::LoginProfile> LocalBackend::ListProfiles() {
  MutexLock l(mu_);
  std::vector<ipn::LoginProfile> out;
  for (const ipn::LoginProfileView& p : pm_->AllProfilesFor(pm_->CurrentUserID())) out.push_back(*p);
  return out;
}

// Reads the control URL before and after the switch and drops the dial plan when the two differ. A
// failed switch returns before anything is torn down, and a switch to the profile already in use
// returns success without restarting the node.
Error LocalBackend::SwitchProfile(const ipn::ProfileID& id) {
  checkNotReentered("SwitchProfile");
  MutexLock l(mu_);
  auto controlURL = [this]() HV_REQUIRES(mu_) {
    const ipn::PrefsView p = currentPrefsLocked();
    return p.Valid() ? p->ControlURLOrDefault(*polc_) : ipn::NewPrefs().ControlURLOrDefault(*polc_);
  };
  const std::string oldURL = controlURL();
  auto sw = pm_->SwitchToProfileByID(id);
  if (!sw.ok()) return sw.error();
  if (!sw->changed) return Error();
  if (controlURL() != oldURL) resetDialPlan();
  return resetForProfileChangeLocked();
}

Error LocalBackend::NewProfile() {
  checkNotReentered("NewProfile");
  // Checked before taking mu_, so the failure is reported even while another thread holds the
  // lock.
  if (health_.IsUnhealthy(ipn::StateStoreHealth())) return Errorf("cannot log in when state store is unhealthy");
  MutexLock l(mu_);
  (void)pm_->SwitchToProfile(ipn::LoginProfileView());
  resetDialPlan();
  return resetForProfileChangeLocked();
}

Error LocalBackend::DeleteProfile(const ipn::ProfileID& id) {
  checkNotReentered("DeleteProfile");
  MutexLock l(mu_);
  // Must be read before the delete: deleting the current profile makes a blank one current, and
  // its ID would no longer match.
  const bool wasCurrent = pm_->CurrentProfile()->ID == id;
  if (Error err = pm_->DeleteProfile(id)) {
    // An unknown ID counts as already deleted, and returning here means no directory is touched
    // for it.
    if (Is(err, ErrProfileNotFound())) return Error();
    return err;
  }
  auto dir = profileDataPathLocked(id, {});
  if (!dir.ok()) {
    logf_("warning: removing profile data for %q: %v", id, dir.error());
  } else if (!dir->empty()) {
    if (diskCache_) {
      if (Error err = diskCache_->ClearProfiles(ctx_, stateRoot(), {id})) logf_("%v", err);
    }
    std::error_code ec;
    // The profile has already left the store, so a failed removal is logged and does not fail the
    // delete.
    std::filesystem::remove_all(*dir, ec);
    if (ec) logf_("warning: removing profile data for %q: %v", id, ec.message());
  }
  if (wasCurrent) return resetForProfileChangeLocked();
  return Error();
}

Error LocalBackend::ResetAuth() {
  checkNotReentered("ResetAuth");
  MutexLock l(mu_);
  if (auto prev = resetControlClientLocked()) {
    // The old client shuts down on a tracked task, so this call does not wait for it while holding
    // mu_.
    goTracker_.Start([prev] { prev->Shutdown(); });
  }
  if (Error err = clearMachineKeyLocked()) return err;
  // The IDs are gathered before the profiles are deleted, because afterwards the manager no longer
  // lists them and the disk cache could not be cleared for them.
  std::vector<std::string> ids;
  for (const auto& p : pm_->AllProfilesFor(pm_->CurrentUserID())) {
    if (profileIDValid(p->ID)) ids.push_back(p->ID);
  }
  if (Error err = pm_->DeleteAllProfilesForUser()) return err;
  if (diskCache_ && !ids.empty()) {
    if (Error err = diskCache_->ClearProfiles(ctx_, stateRoot(), ids)) logf_("%v", err);
  }
  resetDialPlan();
  return resetForProfileChangeLocked();
}

std::string LocalBackend::stateRoot() const {
  // No shared application directory exists on this platform.
  return varRoot_;
}

// Gives an error for a malformed ID, an empty string when no state root is set, and otherwise the
// path. With root "/r", ID "abcd" and elems {"files"} the result is "/r/profile-data/abcd/files".
// Callers must test for the empty string before using the path.
Result<std::string> LocalBackend::profileDataPathLocked(const ipn::ProfileID& id,
                                                        const std::vector<std::string>& elems) {
  if (id.empty()) return Errorf("invalid empty profile ID");
  // A profile ID names a directory: one that could leave profile-data is refused.
  if (!profileIDValid(id)) return Errorf("invalid profile ID %q", id);
  const std::string root = stateRoot();
  if (root.empty()) return std::string();
  const std::filesystem::path base = std::filesystem::path(root) / "profile-data";
  const std::filesystem::path dir = (base / id).lexically_normal();
  // The normalized directory must sit directly under profile-data, which holds even if the
  // accepted form of IDs is widened later.
  if (dir.parent_path() != base.lexically_normal()) return Errorf("invalid profile ID %q", id);
  std::filesystem::path p = dir;
  for (const auto& e : elems) p /= e;
  return p.string();
}

Result<std::string> LocalBackend::profileMkdirAllLocked(const ipn::ProfileID& id,
                                                        const std::vector<std::string>& elems) {
  if (id.empty()) return Errorf("profile not found");
  if (stateRoot().empty()) return Errorf("profile local data storage unavailable");
  auto dir = profileDataPathLocked(id, elems);
  if (!dir.ok()) return dir.error();
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  // create_directories also succeeds for a directory that exists, so its permissions are set again
  // on each call. Both steps report through ec, and the check below covers either.
  if (!ec) std::filesystem::permissions(*dir, std::filesystem::perms::owner_all, ec);
  if (ec) return Errorf("create profile directory: %w", Error::New(ec.message()));
  return *dir;
}

}  // namespace halvern::ipnlocal
