/*
 * Drives an update from check to unpacked staging folder and tells listeners as the phase changes.
 * checkForUpdate stores the manifest and a copy of this platform's asset, which downloadAndStage
 * then needs, so a check has to come first. The slow work runs in UpdateService, whose pending
 * results continue here and move the phase on.
 */
#include "app/services/update/update_controller.h"

namespace velmora::update {

using halvern::Error;
using halvern::Result;
using util::Pending;

UpdateController& UpdateController::instance() {
  // Allocated with new and never deleted, so no destructor runs at exit while other objects may
  // still refer to it.
  static UpdateController* controller = new UpdateController(UpdateService::instance());
  return *controller;
}

void UpdateController::setPhase(UpdatePhase p) {
  phase_ = p;
  NotifyListeners();
}

void UpdateController::fail(const std::string& message) {
  // The message is stored first because setPhase notifies, and listeners that see failed will want
  // to read it.
  error_ = message;
  setPhase(UpdatePhase::failed);
}

void UpdateController::reset() {
  setPhase(UpdatePhase::idle);
  progress_ = 0;
  error_.reset();
}

Pending<bool> UpdateController::checkForUpdate() {
  error_.reset();
  setPhase(UpdatePhase::checking);
  return service_.fetchManifest().Then([this](Result<std::optional<ReleaseManifest>> m) -> bool {
    if (!m.ok()) {
      fail(m.error().Message());
      return false;
    }
    manifest_ = *m;
    if (!manifest_) {
      setPhase(UpdatePhase::idle);
      return false;
    }
    const ReleaseAsset* a = manifest_->assetForCurrentPlatform();
    // A copy, so asset_ does not point into manifest_, which the next check overwrites.
    asset_ = a ? std::optional<ReleaseAsset>(*a) : std::nullopt;
    const bool available = asset_ && !asset_->version.empty() && compareVersions(asset_->version, kAppVersion) > 0;
    setPhase(available ? UpdatePhase::available : UpdatePhase::upToDate);
    return available;
  });
}

Pending<std::string> UpdateController::downloadAndStage() {
  if (!asset_) return Pending<std::string>::Ready(Error::New("no update asset"));
  // Copied because a check made during the download may replace asset_; the staging step must use
  // the version that was downloaded.
  const ReleaseAsset asset = *asset_;
  progress_ = 0;
  setPhase(UpdatePhase::downloading);
  return service_
      .downloadZip(asset,
                   [this](double p) {
                     progress_ = p;
                     NotifyListeners();
                   })
      .Then([this, asset](Result<std::string> archive) -> Result<std::string> {
        if (!archive.ok()) return archive.error();
        setPhase(UpdatePhase::extracting);
        HV_ASSIGN_OR_RETURN(std::string staging, service_.extractStaging(asset.version, *archive));
        stagedPath_ = staging;
        return staging;
      })
      .Then([this](Result<std::string> staged) -> Result<std::string> {
        // Download and extraction errors both arrive here, so each failure is reported once.
        // Success sets no further phase: it stays at extracting and the caller gets the path.
        if (!staged.ok()) fail(staged.error().Message());
        return staged;
      });
}

bool UpdateController::isMandatory() const {
  if (asset_ && asset_->mandatory) return true;
  return manifest_ && !manifest_->minSupportedVersion.empty() &&
         compareVersions(kAppVersion, manifest_->minSupportedVersion) < 0;
}

std::string UpdateController::offeredVersion() const {
  if (asset_) return asset_->version;
  return manifest_ ? manifest_->latestVersion : "";
}

bool UpdateController::isIgnored(const std::string& offered, const std::string& ignored) {
  // With nothing ignored, an empty offered version would otherwise compare equal to the empty
  // ignored one and count as ignored.
  return !ignored.empty() && compareVersions(offered, ignored) <= 0;
}

}  // namespace velmora::update
