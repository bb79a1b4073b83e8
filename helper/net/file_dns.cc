/*
 * Overrides DNS by rewriting resolv.conf in place, and can undo that even after a crash. Override
 * saves the original and a hash of the new text to a state file before it touches resolv.conf;
 * Restore undoes it from memory, and Recover does so from the state file of an earlier run. Both
 * go through PutBack, which writes the original only over the exact text the override left, so
 * later edits by others survive. saved_ is set just while an override of this object is in force.
 */
#include "helper/net/file_dns.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/hex.h"
#include "base/sprintf.h"

namespace velmora::helper::net {
namespace {

using halvern::Errorf;

// Reverses the hex of the state file: "0a" gives 0 * 16 + 10 = 10, a newline. An odd length or a
// foreign character gives nullopt rather than a partial text; "" gives an empty text.
std::optional<std::string> Unhex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (char c : {hex[i], hex[i + 1]}) {
      // Lower case only, as Hex writes it.
      const char* p = std::strchr(halvern::kLowerHexDigits, c);
      // strchr also finds the terminating zero, so a zero byte has to be turned away on its own.
      if (c == 0 || p == nullptr) return std::nullopt;
      v = v * 16 + static_cast<int>(p - halvern::kLowerHexDigits);
    }
    out += static_cast<char>(v);
  }
  return out;
}

std::string Sha256(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return halvern::HexEncode(std::span<const uint8_t>(md, sizeof md));
}

// The regular file at path (never through a link).
halvern::Result<std::string> ReadRegular(const std::string& path) {
  // O_NOFOLLOW refuses a link as the last path component, and fstat then checks the opened
  // descriptor, so the file tested is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  struct stat st {};
  std::string data;
  int err = ::fstat(fd, &st) != 0 ? errno : 0;
  if (err == 0 && !S_ISREG(st.st_mode)) err = EINVAL;
  if (err == 0) err = halvern::atomicfile::ReadToEnd(fd, data);
  ::close(fd);
  if (err != 0) return Errorf("read %s: %s", path, std::strerror(err));
  return data;
}

// Rewrites the regular file at path in place and flushes it.
halvern::Error WriteInPlace(const std::string& path, std::string_view data) {
  // There is no O_CREAT, so a missing file is an error. Writing in place keeps the file's inode,
  // owner and mode, which a rename over it would replace.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  struct stat st {};
  int err = ::fstat(fd, &st) != 0 ? errno : 0;
  if (err == 0 && !S_ISREG(st.st_mode)) err = EINVAL;
  if (err == 0 && ::ftruncate(fd, 0) != 0) err = errno;
  // A short write carries on from where it stopped, and an interrupted one is tried again; any
  // other error ends the loop.
  for (size_t done = 0; err == 0 && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) return Errorf("write %s: %s", path, std::strerror(err));
  return {};
}

// A last line without a newline still counts, and an empty text has no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The values of a resolv.conf keyword's lines, in order.
std::vector<std::string> Values(const std::string& conf, std::string_view keyword) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(conf)) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key && key == keyword && words >> value) out.push_back(value);
  }
  return out;
}

// For log lines: two items a and b come out as ["a", "b"], and none as [].
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ",") + s;
  // No nameserver in the original is logged as <DHCP>.
  return out.empty() ? "<DHCP>" : out;
}

}  // namespace

// Builds the whole replacement text. It must give the same bytes that are hashed and written, so
// Override calls it once and uses that one string for both.
std::string FileDns::MeshResolvConf(const std::string& link, const std::string& original) {
  std::string out = "# Written by velmora-helper while " + link + " is up; the original comes back when it goes.\n";
  out += std::string("nameserver ") + kMeshResolver4 + "\nnameserver " + kMeshResolver6 + "\n";
  std::string search;
  for (const std::string& line : Lines(original)) {
    // A later line replaces an earlier one, as the resolver itself lets the last of search and
    // domain win: "domain a" followed by "search b c" keeps "search b c".
    if (line.rfind("search", 0) == 0 || line.rfind("domain", 0) == 0) search = line;
  }
  if (!search.empty()) out += search + "\n";
  return out;
}

void FileDns::Override(const std::string& link, int ifindex) {
  // A second override would read our own text and save it as the original.
  if (saved_) return;
  const std::string& path = opts_.resolv_conf;
  halvern::Result<std::string> original = ReadRegular(path);
  if (!original.ok()) {
    opts_.log("overrideSystemDNS: " + path + " skipped: " + original.error().Message());
    return;
  }
  opts_.log("overrideSystemDNS: " + path + " current=" + ListText(Values(*original, "nameserver")));
  const std::string ours = MeshResolvConf(link, *original);
  Saved saved{*original, Sha256(ours)};
  // The original goes in as hex because a file can hold any bytes, while a JSON string must be
  // valid UTF-8 or dump throws.
  const nlohmann::json state = {{"target", path}, {"original", halvern::HexEncode(saved.original)}, {"ours", saved.ours_sha256}};
  // Written ahead: a crash from here on leaves what the next start needs.
  if (halvern::Error err = halvern::atomicfile::WriteFile(opts_.state_file, state.dump(), 0600)) {
    opts_.log("persistSavedDNSState: failed: " + err.Message());
    return;
  }
  if (halvern::Error err = WriteInPlace(path, ours)) {
    opts_.log("overrideSystemDNS: " + path + " set failed: " + err.Message());
    PutBack(saved, "restoreSystemDNS");
    return;
  }
  opts_.log("overrideSystemDNS: " + path + " -> [\"" + kMeshResolver4 + "\"],[\"" + kMeshResolver6 + "\"]");
  // Set only after both writes succeeded, so a failed override leaves the object free to try
  // again.
  saved_ = std::move(saved);
  link_ = ifindex;
  opts_.log("overrideSystemDNS: saved state for 1 service(s), dnsOverrideActive=true, persisted");
}

// Used by Restore, Recover and a failed Override; who is the prefix of its log lines. The state
// file is removed whatever the outcome, so each saved state is replayed at most once.
void FileDns::PutBack(const Saved& saved, const std::string& who) {
  const std::string& path = opts_.resolv_conf;
  halvern::Result<std::string> now = ReadRegular(path);
  if (!now.ok()) {
    // An unreadable file can't be compared with the saved hash, so nothing is written to it.
    opts_.log(who + ": " + path + " restore failed: " + now.error().Message());
  } else if (Sha256(*now) != saved.ours_sha256) {
    opts_.log(who + ": " + path + " changed since the override; kept as it is");
  } else if (halvern::Error err = WriteInPlace(path, saved.original)) {
    opts_.log(who + ": " + path + " restore failed: " + err.Message());
  } else {
    opts_.log(who + ": " + path + " -> " + Joined(Values(saved.original, "nameserver")));
  }
  ::unlink(opts_.state_file.c_str());
}

void FileDns::Restore() {
  // Makes a repeated call, or one with no override before it, do nothing.
  if (!saved_) return;
  PutBack(*saved_, "restoreSystemDNS");
  saved_.reset();
  link_.reset();
  opts_.log("restoreSystemDNS: cleared saved state, dnsOverrideActive=false, persistence file removed");
}

// Replays what an earlier run left behind. It never sets saved_, so a later Override starts afresh
// from the file as it then is.
void FileDns::Recover() {
  struct stat st {};
  // No state file is the usual case after an orderly end, and passes without a log line.
  if (::lstat(opts_.state_file.c_str(), &st) != 0) return;
  const auto corrupt = [&] {
    ::unlink(opts_.state_file.c_str());
    opts_.log("recoverSavedDNSState: corrupt or empty state file, removed");
  };
  // The contents decide what is written to resolv.conf, so only a regular file owned by this user,
  // and writable by neither group nor others, is believed. lstat keeps a link from passing as its
  // target.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return corrupt();
  halvern::Result<std::string> text = ReadRegular(opts_.state_file);
  if (!text.ok()) return corrupt();
  // With exceptions off, bad JSON gives a discarded value, which fails the is_object test below.
  const nlohmann::json state = nlohmann::json::parse(*text, nullptr, false);
  // Each key is looked up before its type is tested, since operator[] on a const object must not
  // be given a missing key. A state saved for another target path is dropped as well.
  if (!state.is_object() || !state.contains("target") || !state["target"].is_string() ||
      state["target"] != opts_.resolv_conf || !state.contains("original") || !state["original"].is_string() ||
      !state.contains("ours") || !state["ours"].is_string()) {
    return corrupt();
  }
  std::optional<std::string> original = Unhex(state["original"].get<std::string>());
  if (!original) return corrupt();
  opts_.log("recoverSavedDNSState: replaying restore for 1 service(s)");
  // The saved hash is not checked for form: one that is no real hash matches no file, and PutBack
  // then leaves resolv.conf alone.
  PutBack(Saved{*original, state["ours"].get<std::string>()}, "recoverSavedDNSState");
}

}  // namespace velmora::helper::net
