/*
 * Holds the shared pieces of an update: writing its result and log, reading release metadata,
 * comparing versions and checking paths in the install tree. Path functions first normalise the
 * text and then compare it by components, without resolving symlinks. Functions that can refuse
 * their input return an Error or Result, while logging is best effort and reports nothing, so a
 * full disk cannot stop an update through its log.
 */
#include "helper/update/update_files.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/hex.h"

namespace velmora::helper::update {

using halvern::Error;
using halvern::Result;

// The "error" key is left out when there is none, so a reader can tell success from failure by its
// absence as well as by "ok".
Error WriteResult(const UpdateDirs& dirs, bool ok, const std::string& version, const std::optional<std::string>& error) {
  nlohmann::json j = {{"ok", ok}, {"version", version}};
  if (error) j["error"] = *error;
  return halvern::atomicfile::WriteFile(dirs.state_dir + "/update-result.json", j.dump(), 0644);
}

void UpdateLog(const UpdateDirs& dirs, const std::string& line) {
  // Fails when the folder already exists, which is the usual case; any other problem shows up when
  // open fails.
  mkdir(dirs.log_dir.c_str(), 0750);
  // With O_APPEND and a single write per line, lines from two processes do not overwrite each
  // other. O_NOFOLLOW refuses a symlink in place of the log.
  const int fd = open((dirs.log_dir + "/update.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return;
  char stamp[32];
  const time_t now = time(nullptr);
  struct tm tm{};
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", gmtime_r(&now, &tm));
  const std::string text = stamp + line + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

Result<ReleaseInfo> ParseReleaseInfo(const std::string& text) {
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object, so the
  // check below covers it too.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("id") || !j["id"].is_string() || !j.contains("version") ||
      !j["version"].is_string()) {
    return Error::New("velmora-release.json: want {\"id\",\"version\"}");
  }
  return ReleaseInfo{j["id"].get<std::string>(), j["version"].get<std::string>()};
}

// Parts are compared as numbers, so "1.0.10" is newer than "1.0.9". The shorter list is filled up
// with zeros, which makes "1.2" equal to "1.2.0", and empty parts are skipped, so "1..2" equals
// "1.2".
int CompareDotted(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    std::vector<int64_t> out;
    std::stringstream s(v);
    for (std::string p; std::getline(s, p, '.');) {
      if (p.empty()) continue;
      int64_t n = 0;
      const char* begin = p.data() + (p[0] == '+' ? 1 : 0);
      auto [end, ec] = std::from_chars(begin, p.data() + p.size(), n);
      out.push_back(ec == std::errc() && end == p.data() + p.size() ? n : 0);
    }
    return out;
  };
  const std::vector<int64_t> x = parts(a), y = parts(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); i++) {
    const int64_t l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

namespace {

// lstat does not follow links, so a symlink to a proper folder is refused as not being a folder.
bool Trusted(const std::string& dir) {
  struct stat st{};
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         !(st.st_mode & (S_IWGRP | S_IWOTH));
}

}  // namespace

Result<ReleaseDir> CheckedReleaseDir(const std::string& dir) {
  // Settles "." and ".." before the split, so "/r/releases/a/../b" is judged as release b. A
  // trailing "/" leaves an empty name and is refused.
  const std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
  const std::string name = p.filename().string();
  const std::filesystem::path releases = p.parent_path();
  if (name.empty() || name == "." || name == ".." || releases.filename() != "releases" || !p.is_absolute()) {
    return Error::New(dir + " is not <root>/releases/<version>");
  }
  const std::string root = releases.parent_path().string();
  if (!Trusted(root) || !Trusted(releases.string())) {
    return Error::New(root + " must belong to the helper's user and be writable by no one else");
  }
  return ReleaseDir{root, name};
}

// Comparing components keeps "/a/bc" out of "/a/b", which a plain prefix test would let in. The
// folder itself counts as inside.
bool Inside(const std::string& path, const std::string& dir) {
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  const std::filesystem::path d = std::filesystem::path(dir).lexically_normal();
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
    if (di->empty() && std::next(di) == d.end()) break;  // a trailing "/"
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}

std::string RandomSuffix() {
  // Six random bytes give a suffix of twelve hex digits.
  unsigned char b[6];
  randombytes_buf(b, sizeof b);
  return halvern::HexEncode(std::span<const uint8_t>(b, sizeof b));
}

}  // namespace velmora::helper::update
