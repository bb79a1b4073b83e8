// File: halvern/bridge/mesh_exec_cwd.h
//
// Where a peer's last remote shell left off. The shells we prepare report
// their directory after every command as OSC 7 (ESC "]7;" file-URL BEL);
// an observer on the shell's output picks those reports out, checks them and
// remembers the directory per peer and home directory in
// "mesh_exec_cwd.json" of the engine state directory, where the next shell
// of that peer starts. The observer only reads: output passes unchanged.
//
// One process-wide mutex serialises every read-modify-write of the file;
// the file is replaced by rename, so a reader never sees half of it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvern::bridge {

inline constexpr std::string_view kMeshExecCWDFile = "mesh_exec_cwd.json";
// Longer OSC payloads are skipped unstored.
inline constexpr size_t kMeshExecOSC7MaxPayload = 16384;

enum class MeshExecOSC7State : uint8_t {
  kGround = 0,
  kEscape = 1,
  kCollect = 2,
  kCollectEscape = 3,
  kDiscard = 4,
  kDiscardEscape = 5,
};

// Finds complete OSC payloads in a byte stream; sequences may be split
// across calls.
class MeshExecOSC7Parser {
 public:
  void Consume(std::span<const uint8_t> data, const std::function<void(std::string_view payload)>& finish);
  MeshExecOSC7State state() const { return state_; }

 private:
  MeshExecOSC7State state_ = MeshExecOSC7State::kGround;
  std::string buf_;
};

// The directory an OSC payload reports: "7;" and a file URL without query or
// fragment whose path is absolute, valid UTF-8 and free of control
// characters; the host is ignored, escapes decoded, the path cleaned.
std::optional<std::string> ParseMeshExecOSC7(std::string_view payload);

// An absolute path that names a directory now.
bool ValidMeshExecDir(const std::string& path);
// This process's home directory, cleaned, when it is a valid directory.
std::string MeshExecHomeDir();
// The stable node ID, NUL and the cleaned home directory; none for an empty ID.
std::optional<std::string> MeshExecCWDKey(std::string_view stable_id, std::string_view home);

// The file's entries; none when it is missing, unreadable or bad.
std::map<std::string, std::string> ReadMeshExecCWDDoc(const std::string& state_dir);
Error WriteMeshExecCWDDoc(const std::string& state_dir, const std::map<std::string, std::string>& entries);
// The remembered directory for key ("" when none or for an empty key).
std::string LoadMeshExecCWD(const std::string& state_dir, const std::string& key);
// Remembers dir for key; writes only when it changes.
Error SaveMeshExecCWD(const std::string& state_dir, const std::string& key, const std::string& dir);
// The remembered directory when it is still valid, else home.
std::string RestoreMeshExecCWD(const std::string& state_dir, const std::string& key, const std::string& home);

// Watches one shell's output and saves each new valid directory it reports;
// the first failure to save goes to on_error, later ones nowhere.
class MeshExecCWDObserver {
 public:
  MeshExecCWDObserver(std::string state_dir, std::string key, std::string start_dir,
                      std::function<void(const Error&)> on_error)
      : state_dir_(std::move(state_dir)),
        key_(std::move(key)),
        last_(std::move(start_dir)),
        on_error_(std::move(on_error)) {}

  void Write(std::span<const uint8_t> data);

 private:
  void Observe(std::string_view payload);

  const std::string state_dir_;
  const std::string key_;
  std::string last_;
  MeshExecOSC7Parser parser_;
  const std::function<void(const Error&)> on_error_;
  bool logged_ = false;
};

}  // namespace halvern::bridge
