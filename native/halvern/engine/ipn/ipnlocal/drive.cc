// The backend's side of drive shares: the list in the current profile's
// preferences, the node's capabilities and the watchers.
#include <mutex>

#include "ipn/ipnlocal/drive_hooks.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/watchers_internal.h"
#include "ipn/peerapi/peerapi.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {

void LocalBackend::driveWithLock(const std::function<void()>& fn) {
  MutexLock l(mu_);
  fn();
}

std::vector<drive::Share> LocalBackend::driveSharesLocked() HV_NO_THREAD_SAFETY_ANALYSIS {
  std::vector<drive::Share> out;
  const ipn::PrefsView p = pm_->CurrentPrefs();
  if (!p.Valid() || !p.get()->DriveShares) return out;
  for (const auto& s : *p.get()->DriveShares) {
    if (s) out.push_back(*s);
  }
  return out;
}

Error LocalBackend::driveStoreSharesLocked(const std::vector<drive::Share>& shares) HV_NO_THREAD_SAFETY_ANALYSIS {
  const ipn::PrefsView cur = pm_->CurrentPrefs();
  ipn::Prefs p = cur.Valid() ? *cur.get() : ipn::NewPrefs();
  p.DriveShares.emplace();
  for (const drive::Share& s : shares) p.DriveShares->push_back(s);
  return pm_->SetProfilePrefsNoPermCheck(pm_->CurrentProfile(), ipn::PrefsView(std::move(p)));
}

std::shared_ptr<drive::FileSystemForRemote> LocalBackend::driveRemoteFS() {
  return sys_ ? sys_->DriveForRemote.GetOK().first : nullptr;
}

bool LocalBackend::driveSelfHasCapOr(std::string_view cap, bool def) {
  return currentNode()->SelfHasCapOr(corvcfg::nodecap::Cap(std::string(cap)), def);
}

void LocalBackend::driveNotifyAllWatchers(const std::vector<drive::Share>& shares) {
  // Always a list, empty included, so watchers tell "no shares" from a
  // notification about something else.
  auto list = std::make_shared<std::vector<wire::Ref<drive::Share>>>();
  for (const drive::Share& s : shares) list->push_back(s);
  ipn::Notify n;
  n.DriveShares = views::Slice<wire::Ref<drive::Share>>(std::move(list));
  sendTo(n, allClients());
}

void LocalBackend::driveGo(std::function<void()> fn) {
  goTracked([fn = std::move(fn)](LocalBackend&) { fn(); });
}

void LocalBackend::installDriveRemoteSource() {
  // No build of this engine has a local drive file system to hand a
  // remote source to.
}

void registerDriveHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    hookSetNetMapLockedDrive.Set([](LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS { b.setNetMapLockedDrive(); });
    hookInstallDriveRemoteSource.Set([](LocalBackend& b) { b.installDriveRemoteSource(); });
    peerapi::RegisterPeerAPIPrefixHandler("/v0/drive", handleServeDrive);
  });
}

}  // namespace halvern::ipnlocal
