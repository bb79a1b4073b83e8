/*
 * Reads the service's release manifest from JSON and answers questions about it: which asset fits
 * this platform, which notes to show, and which of two versions is newer. Absent or null fields
 * fall back to defaults, while a field of the wrong type fails the whole manifest, including one
 * inside a single release. Versions stay as text and are split into numbers only when compared.
 */
#include "app/services/update/release_manifest.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "app/bridge/halvern/errors.h"

namespace velmora::update {
namespace {

using halvern::Result;
using util::Json;

// Text of a value that must be text (or absent/null: fallback).
Result<std::string> Text(const Json& j, const char* key) { return util::StringOr(j, key, ""); }

// Splits at the dots and trims each part, so " 1 . 0 . 3 " gives 1, 0, 3. The result is never
// empty: an empty string gives a single 0, and "1..2" gives 1, 0, 2.
std::vector<int64_t> Parts(const std::string& v) {
  std::vector<int64_t> out;
  size_t start = 0;
  for (;;) {
    const size_t dot = v.find('.', start);
    std::string part = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    part.erase(part.begin(), std::find_if_not(part.begin(), part.end(), blank));
    part.erase(std::find_if_not(part.rbegin(), part.rend(), blank).base(), part.end());
    int64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars must consume the whole part: for "3-beta" it stops at the hyphen, so the part
    // becomes 0 and not 3. A number too large for int64_t also becomes 0.
    out.push_back(!part.empty() && ec == std::errc() && end == part.data() + part.size() ? n : 0);
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

int64_t compareVersions(const std::string& a, const std::string& b) {
  const std::vector<int64_t> x = Parts(a), y = Parts(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); i++) {
    // The shorter version is padded with zeros, which makes "1.0" equal to "1.0.0".
    const int64_t l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

Result<ReleaseAsset> ReleaseAsset::fromJson(const Json& j) {
  ReleaseAsset a;
  HV_ASSIGN_OR_RETURN(a.platform, Text(j, "platform"));
  HV_ASSIGN_OR_RETURN(a.version, Text(j, "version"));
  HV_ASSIGN_OR_RETURN(a.url, Text(j, "url"));
  HV_ASSIGN_OR_RETURN(double size, util::NumberOr(j, "size_bytes", 0));
  // Up to 9e15 a double still holds every whole number exactly, and the cast below stays within
  // int64_t.
  if (!std::isfinite(size) || std::fabs(size) > 9e15) return halvern::MakeError<bridge::TypeError>("size_bytes out of range");
  a.sizeBytes = static_cast<int64_t>(std::trunc(size));
  HV_ASSIGN_OR_RETURN(a.sha256, Text(j, "sha256"));
  // Folded to lower case so that a digest can be compared as plain text however the service wrote
  // it.
  std::transform(a.sha256.begin(), a.sha256.end(), a.sha256.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  HV_ASSIGN_OR_RETURN(a.signature, Text(j, "signature"));
  HV_ASSIGN_OR_RETURN(a.mandatory, util::BoolOr(j, "mandatory", false));
  return a;
}

Result<ReleaseManifest> ReleaseManifest::fromJson(const Json& j) {
  if (!j.is_object()) return halvern::MakeError<bridge::TypeError>("manifest is not an object");
  ReleaseManifest m;
  HV_ASSIGN_OR_RETURN(m.latestVersion, Text(j, "latest_version"));
  HV_ASSIGN_OR_RETURN(m.minSupportedVersion, Text(j, "min_supported_version"));
  HV_ASSIGN_OR_RETURN(const Json* notes, util::OptionalField(j, "notes"));
  if (notes) {
    if (!notes->is_object()) return halvern::MakeError<bridge::TypeError>("notes is not an object");
    for (const auto& [tag, text] : notes->items()) {
      m.notes.emplace_back(tag, text.is_string() ? text.get<std::string>() : text.dump());
    }
  }
  HV_ASSIGN_OR_RETURN(const Json* releases, util::OptionalField(j, "releases"));
  if (releases) {
    if (!releases->is_array()) return halvern::MakeError<bridge::TypeError>("releases is not a list");
    for (const Json& r : *releases) {
      // Entries that are not objects are skipped, but an object with a bad field fails the whole
      // manifest.
      if (!r.is_object()) continue;
      HV_ASSIGN_OR_RETURN(ReleaseAsset a, ReleaseAsset::fromJson(r));
      m.releases.push_back(std::move(a));
    }
  }
  return m;
}

const ReleaseAsset* ReleaseManifest::assetForCurrentPlatform() const {
  for (const ReleaseAsset& a : releases) {
    // The pointer leads into releases, so it is valid only while this manifest lives and that
    // vector is unchanged.
    if (a.platform == kPlatform) return &a;
  }
  return nullptr;
}

std::string ReleaseManifest::localizedNotes(const std::string& tag) const {
  // The outer loop runs over the wanted tags, so an exact match wins even when "en" comes earlier
  // in notes.
  for (const char* want : {tag.c_str(), "en"}) {
    for (const auto& [t, text] : notes) {
      if (t == want) return text;
    }
  }
  return notes.empty() ? "" : notes.front().second;
}

}  // namespace velmora::update
