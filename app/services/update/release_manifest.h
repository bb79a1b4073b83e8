// File: app/services/update/release_manifest.h
//
// The service's release manifest (GET /api/v1/release/latest) and the
// dotted version comparison every update decision uses.
//
//   HV_ASSIGN_OR_RETURN(ReleaseManifest m, ReleaseManifest::fromJson(doc));
//   if (const ReleaseAsset* a = m.assetForCurrentPlatform()) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/util/json_strict.h"
#include "base/result.h"

namespace velmora::update {

// The version this build is, and the one every offer is compared with.
inline constexpr const char* kAppVersion = "1.0.2";
// The platform name of this build's releases in the manifest.
inline constexpr const char* kPlatform = "linux";

struct ReleaseAsset {
  std::string platform;
  std::string version;
  std::string url;
  int64_t sizeBytes = 0;
  std::string sha256;     // lower case
  std::string signature;  // base64 Ed25519ph of the archive; empty when unsigned
  bool mandatory = false;

  // A value of the wrong type fails the whole reading.
  static halvern::Result<ReleaseAsset> fromJson(const util::Json& j);
};

struct ReleaseManifest {
  std::string latestVersion;
  std::string minSupportedVersion;
  std::vector<std::pair<std::string, std::string>> notes;  // tag to text, in the reply's order
  std::vector<ReleaseAsset> releases;

  static halvern::Result<ReleaseManifest> fromJson(const util::Json& j);
  // The first release for this platform (exact name), or none.
  const ReleaseAsset* assetForCurrentPlatform() const;
  // The notes for tag, else for "en", else the first, else "".
  std::string localizedNotes(const std::string& tag) const;
};

// Negative when a is older than b, 0 when equal, positive when newer; a
// part that is not a decimal number counts as 0.
int64_t compareVersions(const std::string& a, const std::string& b);

}  // namespace velmora::update
