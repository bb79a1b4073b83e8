/*
 * Builds the engine's version strings from a version text, optional stamps and a revision record.
 * The builders in version_internal take these as arguments, so tests can pass in other records.
 * The public functions at the end call them with this build's constants and keep each result in a
 * function-local static, which is why they can return references.
 */
#include "version/version.h"

#include <charconv>

#include "base/ascii.h"
#include "types/lazy/lazy.h"

#ifndef HALVERN_VCS_REVISION
#define HALVERN_VCS_REVISION ""
#endif
#ifndef HALVERN_VCS_TIME
#define HALVERN_VCS_TIME ""
#endif
#ifndef HALVERN_VCS_MODIFIED
#define HALVERN_VCS_MODIFIED ""
#endif

namespace halvern::version {
namespace version_internal {
namespace {

// The version file compiled into the engine.
constexpr std::string_view kVersionFile = "1.104.7\n";

// Clang defines __GNUC__ too, so it must be tested first or it would be reported as gcc.
std::string CompilerText() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace

EmbeddedInfo MakeEmbeddedInfo(std::string_view revision, std::string_view time, std::string_view modified) {
  EmbeddedInfo info;
  info.commit = std::string(revision);
  info.commit_time = std::string(time);
  // Ten characters cover the date part: 2026-12-16T04:15:00Z becomes 20261216. A shorter time
  // leaves commit_date empty, which makes the record invalid.
  if (time.size() >= 10) {
    for (char c : time.substr(0, 10)) {
      if (c != '-') info.commit_date += c;
    }
  }
  // Only the exact text "true" marks the tree as modified.
  info.dirty = modified == "true";
  info.valid = !info.commit.empty() && !info.commit_date.empty();
  return info;
}

std::string ShortFrom(std::string_view version_file, const Stamps& stamps, const EmbeddedInfo& info) {
  if (!stamps.short_stamp.empty()) return stamps.short_stamp;
  // Trimming drops the file's final newline, which would otherwise land before the suffix.
  const std::string v(ascii::TrimSpace(version_file));
  if (info.valid) return v + "-dev" + info.commit_date;
  return v + "-ERR-BuildInfo";
}

std::string LongFrom(std::string_view version_file, const Stamps& stamps, const EmbeddedInfo& info) {
  if (!stamps.long_stamp.empty()) return stamps.long_stamp;
  const std::string v(ascii::TrimSpace(version_file));
  // Past this check both commit and date are non-empty. substr cuts the commit to nine characters
  // and takes a shorter one whole.
  if (!info.valid) return v + "-ERR-BuildInfo";
  // The engine is built inside the bridge's module, so the letter is "g".
  std::string out = v + "-dev" + info.commit_date + "-g" + info.commit.substr(0, 9);
  if (stamps.git_dirty_stamp || info.dirty) out += "-dirty";
  return out;
}

// Needs two dots: 1.105.0 yields minor 105 and true, while 1.104 yields false.
bool IsUnstable(std::string_view short_version) {
  const size_t first = short_version.find('.');
  if (first == std::string_view::npos) return false;
  std::string_view rest = short_version.substr(first + 1);
  const size_t second = rest.find('.');
  if (second == std::string_view::npos) return false;
  std::string_view minor = rest.substr(0, second);
  if (minor.empty()) return false;
  // from_chars does not accept a leading plus sign.
  if (minor.front() == '+') minor.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(minor.data(), minor.data() + minor.size(), n);
  // Trailing characters or an overflowing number count as not unstable.
  if (ec != std::errc() || end != minor.data() + minor.size()) return false;
  return n % 2 != 0;
}

std::string ReportFrom(std::string_view version_file, const Stamps& stamps, const EmbeddedInfo& info) {
  const std::string short_v = ShortFrom(version_file, stamps, info);
  std::string out = short_v + "\n";
  if (IsUnstable(short_v)) out += "  track: unstable (dev); frequent updates and bugs are likely\n";
  // Only the commit is tested, so a record that is invalid for lack of a date still gets its
  // commit line.
  const std::string commit = !stamps.git_commit_stamp.empty() ? stamps.git_commit_stamp : info.commit;
  if (!commit.empty()) {
    out += "  corvane commit: " + commit + (stamps.git_dirty_stamp || info.dirty ? "-dirty" : "") + "\n";
  }
  out += "  long version: " + LongFrom(version_file, stamps, info) + "\n";
  if (!stamps.extra_git_commit_stamp.empty()) out += "  other commit: " + stamps.extra_git_commit_stamp + "\n";
  out += "  compiler: " + CompilerText() + "\n";
  // Removes the newline after the compiler line.
  return std::string(ascii::TrimSpace(out));
}

namespace {

// Built on first use; the language runs this initialisation once even when threads race.
const EmbeddedInfo& Info() {
  static const EmbeddedInfo info =
      MakeEmbeddedInfo(HALVERN_VCS_REVISION, HALVERN_VCS_TIME, HALVERN_VCS_MODIFIED);
  return info;
}

// This build fixes no stamps.
const Stamps kStamps;

}  // namespace
}  // namespace version_internal

using namespace version_internal;

const std::string& Short() {
  static lazy::SyncValue<std::string> v;
  return v.Get([] { return ShortFrom(kVersionFile, kStamps, Info()); });
}

const std::string& Long() {
  static lazy::SyncValue<std::string> v;
  return v.Get([] { return LongFrom(kVersionFile, kStamps, Info()); });
}

bool IsUnstableBuild() {
  static lazy::SyncValue<bool> v;
  // Judges the cached short text, so this Get may run Short's Get inside it.
  return v.Get([] { return IsUnstable(Short()); });
}

const std::string& String() {
  static lazy::SyncValue<std::string> v;
  return v.Get([] { return ReportFrom(kVersionFile, kStamps, Info()); });
}

}  // namespace halvern::version
