// File: app/services/update/update_controller.h
//
// `UpdateController`: the state of the one update in progress, which the
// update dialogs watch. Listeners are told whenever the phase is set (also
// to the phase it had) and on every progress report. Calls are not
// refused while another runs: the later writer wins. GUI thread only.
//
//   idle -> checking -> available | upToDate | idle (no manifest) | failed
//   available -> downloading -> extracting -> staged path set | failed
//   reset(): idle from any phase
#pragma once

#include <optional>
#include <string>

#include "app/services/update/release_manifest.h"
#include "app/services/update/update_service.h"
#include "app/util/change_notifier.h"
#include "app/util/pending.h"

namespace velmora::update {

enum class UpdatePhase { idle, checking, available, upToDate, downloading, extracting, failed };

class UpdateController : public util::ChangeNotifier {
 public:
  explicit UpdateController(UpdateService& service) : service_(service) {}
  // The process's one controller, on UpdateService::instance().
  static UpdateController& instance();

  UpdatePhase phase() const { return phase_; }
  double progress() const { return progress_; }
  const std::optional<ReleaseManifest>& manifest() const { return manifest_; }
  const std::optional<ReleaseAsset>& asset() const { return asset_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<std::string>& stagedPath() const { return stagedPath_; }

  // True when this platform's release is newer than this build.
  util::Pending<bool> checkForUpdate();
  // The staging folder; fails at once without an asset (phase unchanged).
  util::Pending<std::string> downloadAndStage();
  // Idle (listeners told), progress 0, no error; the rest stays.
  void reset();

  // The asset is marked mandatory, or this build is older than the minimum.
  bool isMandatory() const;
  // The asset's version, else the manifest's latest, else "".
  std::string offeredVersion() const;
  // True when ignored is set and offered is not newer than it.
  static bool isIgnored(const std::string& offered, const std::string& ignored);

 private:
  void setPhase(UpdatePhase p);
  void fail(const std::string& message);

  UpdateService& service_;
  UpdatePhase phase_ = UpdatePhase::idle;
  double progress_ = 0;
  std::optional<ReleaseManifest> manifest_;
  std::optional<ReleaseAsset> asset_;
  std::optional<std::string> error_;
  std::optional<std::string> stagedPath_;
};

}  // namespace velmora::update
