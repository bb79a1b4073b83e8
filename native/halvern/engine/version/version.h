// File: version/version.h
//
// Which engine version runs, and on which platform variant. The version
// strings combine the version file compiled into the engine with the build's
// revision-control record (revision, commit time, modified flag) captured when
// the build was configured; a build without that record reports
// "<version>-ERR-BuildInfo". Every result is computed once and then returned
// unchanged; all functions may be called from any task.
#pragma once

#include <string>
#include <string_view>

namespace halvern::version {

// The short version, e.g. 1.104.7-dev20261216.
const std::string& Short();
// The long version, e.g. 1.104.7-dev20261216-g0123abcde-dirty.
const std::string& Long();
// Whether the minor version number is odd.
bool IsUnstableBuild();
// A multi-line report of the version, commit and compiler.
const std::string& String();

// The platform name this engine reports as its own: in host information,
// status, the desk welcome and everywhere a component behaves per platform.
// On Linux it is also the runtime's name for the system, so it serves both.
inline std::string OS() { return "linux"; }
// The app variants are told apart by bundle identifiers this build never
// carries, so every variant test is false.
inline bool IsAppleTV() { return false; }
inline bool IsWindowsGUI() { return false; }
inline bool IsMacAppStore() { return false; }
inline bool IsMacSysGUI() { return false; }
inline bool IsMacSysExt() { return false; }
inline bool IsMacSys() { return IsMacSysExt() || IsMacSysGUI(); }
inline bool IsSandboxedMacOS() { return IsMacAppStore() || IsMacSysExt(); }
inline bool IsMacGUIVariant() { return IsMacAppStore() || IsMacSysExt(); }
inline bool IsMacAppStoreGUI() { return false; }

namespace version_internal {

// The build's revision-control record.
struct EmbeddedInfo {
  bool valid = false;  // commit and commit_date both non-empty
  std::string main_module;
  std::string commit;
  std::string commit_date;  // eight digits, from the first ten of commit_time
  std::string commit_time;
  bool dirty = false;
};

// Texts a build may fix at link time; each non-empty one takes precedence.
struct Stamps {
  std::string short_stamp;
  std::string long_stamp;
  std::string git_commit_stamp;
  std::string extra_git_commit_stamp;
  bool git_dirty_stamp = false;
};

EmbeddedInfo MakeEmbeddedInfo(std::string_view revision, std::string_view time, std::string_view modified);
std::string ShortFrom(std::string_view version_file, const Stamps& stamps, const EmbeddedInfo& info);
std::string LongFrom(std::string_view version_file, const Stamps& stamps, const EmbeddedInfo& info);
bool IsUnstable(std::string_view short_version);
std::string ReportFrom(std::string_view version_file, const Stamps& stamps, const EmbeddedInfo& info);

}  // namespace version_internal
}  // namespace halvern::version
