// File: app/services/update/update_service.h
//
// `UpdateService`: the stateless steps of an update. It reads the release
// manifest, downloads a release archive into the version's work folder
// (<cache>/velmora-update/<version>/, where <cache> is
// $XDG_CACHE_HOME/velmora) with its SHA-256 checked and its detached
// signature beside it (<archive>.sig), and moves both into the folder
// "staging" there. Nothing is unpacked as the user: the privileged helper
// checks the signature and unpacks a copy of its own. Every failure is an
// error whose message the update dialogs show. GUI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/services/api_client.h"
#include "app/services/update/release_manifest.h"
#include "app/util/pending.h"
#include "base/result.h"

namespace velmora::update {

class UpdateService {
 public:
  using Progress = std::function<void(double fraction)>;

  // cacheRoot: the folder that holds "velmora-update".
  UpdateService(services::ApiClient& api, std::string cacheRoot);
  // The main window's, on its service API client and the user's cache.
  static UpdateService& instance();

  // None when the reply is not a JSON object; failures of the call and
  // fields of the wrong type are errors.
  util::Pending<std::optional<ReleaseManifest>> fetchManifest();
  // The version's work folder, made with its parents. A version that cannot
  // be one folder name ("", ".", "..", a separator) is refused first.
  halvern::Result<std::string> workDir(const std::string& version);
  // The archive's path. An archive of exactly the asset's size already in
  // the work folder is taken as it is.
  util::Pending<std::string> downloadZip(const ReleaseAsset& asset, Progress progress);
  // The staging folder, emptied, holding the archive and its signature.
  halvern::Result<std::string> extractStaging(const std::string& version, const std::string& archive);

 private:
  services::ApiClient& api_;
  const std::string cacheRoot_;
};

// $XDG_CACHE_HOME/velmora, else ~/.cache/velmora.
std::string defaultCacheRoot();

}  // namespace velmora::update
