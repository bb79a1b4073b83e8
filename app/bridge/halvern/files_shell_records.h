// File: app/bridge/halvern/files_shell_records.h
//
// Results of the remote-files and remote-shell operations. The records that
// the main window relays to a child window have a toJson that their fromJson
// reads back, with a fixed member order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/halvern/dates.h"
#include "app/bridge/halvern/json_read.h"
#include "base/result.h"

namespace velmora::bridge {

struct SftpEntry {
  std::string name;
  bool dir = false;
  int64_t size = 0;
  Timestamp modUnix{0, false};  // the Unix epoch when the reply's number is below 1
  std::string mode, target;
  static halvern::Result<SftpEntry> fromMap(const Json& obj);
  Json toJson() const;
  bool isSymlink() const;
  bool operator==(const SftpEntry&) const = default;
};

// Decoding never fails: a bad reply reads as ok false with an error that
// starts "malformed sftpList payload: ".
struct SftpListResult {
  bool ok = false;
  std::string path, parent;
  std::vector<SftpEntry> entries;
  bool readOnly = false;  // the peer refuses changes in this folder
  std::string error;
  static SftpListResult fromJson(std::string_view text);
  std::string toJson() const;
  bool operator==(const SftpListResult&) const = default;
};

struct SftpStatResult {
  bool ok = false;
  bool exists = false;
  bool dir = false;
  int64_t size = 0;
  int64_t modUnix = 0;
  std::string mode, name, error;
  static SftpStatResult fromJson(std::string_view text);
  Json toJson() const;
  bool operator==(const SftpStatResult&) const = default;
};

struct SftpTransferResult {
  bool ok = false;
  int64_t bytes = 0;
  std::string path, error;
  bool cancelled = false;
  static SftpTransferResult fromJson(std::string_view text);
  std::string toJson() const;
  bool operator==(const SftpTransferResult&) const = default;
};

struct SftpTransferProgress {
  std::string id, op;
  int64_t bytes = 0;
  int64_t total = -1;
  static halvern::Result<SftpTransferProgress> fromMap(const Json& obj);
  static halvern::Result<SftpTransferProgress> fromJson(std::string_view text);
  std::string toJson() const;
  // An "sftpTransfers" event: the objects of its "transfers"; anything wrong
  // gives none.
  static std::vector<SftpTransferProgress> listFromEventJson(std::string_view text);
  bool operator==(const SftpTransferProgress&) const = default;
};

struct MeshFSStatus {
  bool running = false;
  std::optional<int64_t> port;  // integer-only
  bool writable = false;
  std::string error;
  std::optional<std::string> rootDir;
  static halvern::Result<MeshFSStatus> fromJson(std::string_view text);
  bool operator==(const MeshFSStatus&) const = default;
};

struct MeshExecStatus {
  bool running = false;
  std::optional<int64_t> port;  // integer-only
  std::string error;
  static halvern::Result<MeshExecStatus> fromJson(std::string_view text);
  bool operator==(const MeshExecStatus&) const = default;
};

struct MeshSessionResult {
  int64_t sessionID = 0;  // integer-only
  std::string error;
  bool resumable = false;
  bool resumed = false;
  bool reset = false;
  bool replayTruncated = false;
  int64_t startCursor = 0;
  static halvern::Result<MeshSessionResult> fromJson(std::string_view text);
  bool operator==(const MeshSessionResult&) const = default;
};

struct MeshExecReadResult {
  std::string data;  // Base64
  std::string error;
  std::string status;
  bool eof = false;
  int64_t cursor = 0;
  static halvern::Result<MeshExecReadResult> fromJson(std::string_view text);
  bool operator==(const MeshExecReadResult&) const = default;
};

}  // namespace velmora::bridge
