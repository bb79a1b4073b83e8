// File: helper/update/update_files.h
//
// What an update leaves for others to read, and the install tree's
// shape. The result file (0644, replaced atomically, a planted link is
// replaced and never written through) tells the relaunched app how the
// update ended; the update log (0640) keeps the steps. Both live in
// root's own folders, never in /tmp.
//
//   <root>/releases/<version>/  bin/velmora, bin/velmora-helper,
//                               lib/libhalvern.so, velmora-release.json
//   <root>/current -> releases/<version>
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace velmora::helper::update {

inline constexpr const char* kDefaultStateDir = "/var/lib/velmora-helper";
inline constexpr const char* kDefaultLogDir = "/var/log/velmora-helper";
inline constexpr const char* kDefaultSystemctl = "/usr/bin/systemctl";

struct UpdateDirs {
  std::string state_dir = kDefaultStateDir;  // update-result.json, updates/
  std::string log_dir = kDefaultLogDir;      // update.log
};

// {"ok","version"[,"error"]} into <state_dir>/update-result.json.
halvern::Error WriteResult(const UpdateDirs& dirs, bool ok, const std::string& version,
                           const std::optional<std::string>& error);
// One time-stamped line appended to <log_dir>/update.log.
void UpdateLog(const UpdateDirs& dirs, const std::string& line);

struct ReleaseInfo {
  std::string id;
  std::string version;
};
// {"id","version"} of a release's velmora-release.json text.
halvern::Result<ReleaseInfo> ParseReleaseInfo(const std::string& json);

// Negative, 0 or positive as a is older than, equal to or newer than b,
// by dotted decimal parts (a part that is not a number counts as 0).
int CompareDotted(const std::string& a, const std::string& b);

// A path with a checked shape: <root>/releases/<name>.
struct ReleaseDir {
  std::string root;
  std::string name;
  std::string path() const { return root + "/releases/" + name; }
};
// dir split as above when its root and releases folder belong to the
// helper's user and nobody else may write them.
halvern::Result<ReleaseDir> CheckedReleaseDir(const std::string& dir);
// Whether path lies in dir, compared by whole components.
bool Inside(const std::string& path, const std::string& dir);

// Random lower-case hex, for names that must not collide.
std::string RandomSuffix();

}  // namespace velmora::helper::update
