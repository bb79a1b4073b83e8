#include <cstddef>
#include <cstdint>
#include <string>

#include "app/services/update/release_manifest.h"
#include "app/util/json_strict.h"

// Any bytes as a manifest reply: reading never throws, the chosen asset is
// one of this platform's, and notes always resolve to a text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  halvern::Result<velmora::util::Json> doc = velmora::util::ParseJson(body);
  if (!doc.ok()) return 0;
  halvern::Result<velmora::update::ReleaseManifest> m = velmora::update::ReleaseManifest::fromJson(*doc);
  if (!m.ok()) return 0;
  if (const velmora::update::ReleaseAsset* a = m->assetForCurrentPlatform()) {
    if (a->platform != velmora::update::kPlatform) __builtin_trap();
    (void)velmora::update::compareVersions(a->version, velmora::update::kAppVersion);
  }
  if (!m->notes.empty() && m->localizedNotes("fr").empty() && !m->notes.front().second.empty() &&
      m->localizedNotes("en").empty()) {
    __builtin_trap();
  }
  (void)velmora::update::compareVersions(m->latestVersion, m->minSupportedVersion);
  return 0;
}
