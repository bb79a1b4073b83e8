// File: drive/drive.h
//
// Drive shares: share names, peer permissions, the file-system components
// that would serve the shares (none is installed in this build), and the
// share operations that keep the list in the current profile's
// preferences.
//
// The operations run against `Backend`, a narrow view of the engine's
// backend: its lock, the stored list, the preference edit, the remote file
// system slot, the node's capabilities and the all-watchers notification.
// Share changes run under the backend lock; watchers are told after it is
// released, serialised by `Shares`' own mutex (lastNotifiedDriveSharesMu),
// which also drops a list equal to the last one sent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "drive/share.h"
#include "net/httpapi/httpapi.h"
#include "net/netio/conn.h"

namespace halvern::drive {

// "Corvdrive not enabled"
const Error& ErrDriveNotEnabled();
// "Share names may only contain the letters a-z, underscore _, parentheses
// (), or spaces"
const Error& ErrInvalidShareName();

// Lower-cased and trimmed; only blanks, "(", ")", digits, "_" and a-z.
Result<std::string> NormalizeShareName(std::string_view name);

using Permission = uint8_t;
inline constexpr Permission kPermissionReadOnly = 1;
inline constexpr Permission kPermissionReadWrite = 2;
// Share name to level; an absent name has no access.
using Permissions = std::map<std::string, Permission>;
// Each raw grant is the JSON of one capability value {"Shares":[..],
// "Access":".."}; "rw" gives read-write, anything else read-only, the
// higher level wins.
Result<Permissions> ParsePermissions(const std::vector<std::string>& rawGrants);

// By name; absent first; two absent ones are equal. <0, 0, >0.
int CompareShares(const Share* a, const Share* b);
bool ShareViewsEqual(const ShareView& a, const ShareView& b);

// The extension written to the access log: ".gz", "unknown", "removed".
std::string parseDriveFileExtensionForLog(std::string_view path);

// The drive file-system components. None is part of this build.
class RemoteSource {
 public:
  virtual ~RemoteSource() = default;
  virtual std::string Domain() = 0;
  virtual int64_t Generation() = 0;
  virtual std::vector<std::string> Remotes() = 0;
  virtual void* Transport() = 0;
};

class FileSystemForRemote {
 public:
  virtual ~FileSystemForRemote() = default;
  virtual Error Close() = 0;
  virtual void ServeHTTPWithPerms(const Permissions& perms, httpapi::ResponseWriter& w, const httpapi::Request& r) = 0;
  virtual void SetFileServerAddr(const std::string& addr) = 0;
  virtual void SetShares(const std::vector<Share>& shares) = 0;
};

class FileSystemForLocal {
 public:
  virtual ~FileSystemForLocal() = default;
  virtual Error Close() = 0;
  virtual Error HandleConn(std::shared_ptr<netio::Conn> conn, const std::string& remoteAddr) = 0;
  virtual void SetRemoteSource(std::shared_ptr<RemoteSource> src) = 0;
};

// What the share operations need of the backend.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs fn with the backend lock held; fn calls only the ...Locked members.
  virtual void driveWithLock(const std::function<void()>& fn) = 0;
  // The stored list, in order.
  virtual std::vector<Share> driveSharesLocked() = 0;
  // Stores the list as the current profile's preferences.
  virtual Error driveStoreSharesLocked(const std::vector<Share>& shares) = 0;
  virtual std::shared_ptr<FileSystemForRemote> driveRemoteFS() = 0;
  // Whether the node's own entry holds cap; def without a network map.
  virtual bool driveSelfHasCapOr(std::string_view cap, bool def) = 0;
  // Sends one notification carrying only the share list to every watcher;
  // takes the backend lock itself.
  virtual void driveNotifyAllWatchers(const std::vector<Share>& shares) = 0;
  // Runs fn on a task of the backend's (never under the caller's locks).
  virtual void driveGo(std::function<void()> fn) = 0;
};

// The share operations of one backend.
class Shares {
 public:
  explicit Shares(Backend& b) : b_(b) {}

  Error SetServerAddr(const std::string& addr);
  Error SetShare(Share share);
  Error RenameShare(const std::string& oldName, std::string_view newName);
  Error RemoveShare(std::string_view name);
  std::vector<Share> GetShares();
  bool SharingEnabled();
  bool AccessEnabled();

  // Tells every watcher about shares unless it equals the last list sent.
  void NotifyShares(const std::vector<Share>& shares) HV_EXCLUDES(lastNotifiedDriveSharesMu_);
  // With the backend lock held: the stored list (or none when sharing is
  // not allowed) goes out from a task.
  void NotifyCurrentSharesLocked();

 private:
  Result<std::vector<Share>> setShareLocked(const Share& share);
  Result<std::vector<Share>> renameShareLocked(const std::string& oldName, const std::string& newName);
  Result<std::vector<Share>> removeShareLocked(const std::string& name);
  Error storeAndTellLocked(const std::vector<Share>& shares);

  Backend& b_;
  Mutex lastNotifiedDriveSharesMu_;
  std::optional<std::vector<Share>> lastNotifiedDriveShares_ HV_GUARDED_BY(lastNotifiedDriveSharesMu_);
};

}  // namespace halvern::drive
