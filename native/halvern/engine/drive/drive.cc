/*
 * Normalises share names, turns peer grants into permissions and carries out changes to the share
 * list. A change normalises the name, then builds a new list under the backend lock, stores it and
 * hands it to the remote file system. Only after the lock is released does it tell the watchers.
 * Without a remote file system the list is left alone and the change fails.
 */
#include "drive/drive.h"

#include <algorithm>

#include "base/sprintf.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"
#include "util/rofs/rofs.h"

namespace halvern::drive {

// One raw grant of the peer drive capability.
struct grant {
  wire::List<std::string> Shares;
  std::string Access;
};
HV_WIRE_DECLARE(grant);
constexpr auto kGrantFields = wire::Fields(HV_WIRE_FIELD(grant, Shares), HV_WIRE_FIELD(grant, Access));
HV_WIRE_DEFINE(grant, kGrantFields)

namespace {

// Has to accept the same six characters as the search for the first non-blank in
// NormalizeShareName, or the two ends of a name would be trimmed differently.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// The object is left on the heap and never destroyed, so the reference stays valid even while the
// program's statics are torn down.
const Error& ErrDriveNotEnabled() {
  static const Error& e = *new Error(Error::New("Corvdrive not enabled"));
  return e;
}

const Error& ErrInvalidShareName() {
  static const Error& e = *new Error(
      Error::New("Share names may only contain the letters a-z, underscore _, parentheses (), or spaces"));
  return e;
}

// Lower-cases ASCII letters only, so the bytes of an accented letter pass the first loop and are
// refused by the last. " My Docs (2) " becomes "my docs (2)"; an empty or blank name is an error,
// and so is a tab inside the name.
Result<std::string> NormalizeShareName(std::string_view name) {
  std::string s;
  for (char c : name) s += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const size_t b = s.find_first_not_of(" \t\n\r\v\f");
  if (b == std::string::npos) return ErrInvalidShareName();
  size_t e = s.size();
  while (e > b && isSpace(s[e - 1])) e--;
  s = s.substr(b, e - b);
  for (char c : s) {
    const bool ok = c == ' ' || c == '(' || c == ')' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    if (!ok) return ErrInvalidShareName();
  }
  return s;
}

// One grant that does not parse fails the whole call. Share names are kept as the grant spells
// them, without normalising.
Result<Permissions> ParsePermissions(const std::vector<std::string>& rawGrants) {
  Permissions out;
  for (const std::string& raw : rawGrants) {
    grant g;
    if (Error err = wire::Unmarshal(raw, &g)) return Errorf("unmarshal raw grants %s: %v", raw, err);
    const Permission p = g.Access == "rw" ? kPermissionReadWrite : kPermissionReadOnly;
    if (!g.Shares) continue;
    for (const std::string& name : *g.Shares) {
      // A new entry starts at 0, below both levels, so the first grant sets it. "docs" granted
      // read-only (1) and then "rw" (2) ends at 2, in either order.
      Permission& cur = out[name];
      cur = std::max(cur, p);
    }
  }
  return out;
}

int CompareShares(const Share* a, const Share* b) {
  if (a == nullptr) return b == nullptr ? 0 : -1;
  if (b == nullptr) return 1;
  return a->Name.compare(b->Name);
}

bool ShareViewsEqual(const ShareView& a, const ShareView& b) {
  if (!a.Valid() || !b.Valid()) return a.Valid() == b.Valid();
  return a.Name() == b.Name() && a.Path() == b.Path() && a.As() == b.As() &&
         a.BookmarkData().Equal(b.AsStruct()->BookmarkData);
}

// Scans back from the end to the last dot of the last path element: "/a/b.tar.gz" gives ".gz",
// while "/a.b/c" stops at the slash and gives "unknown". Spaces are dropped, and a double quote in
// the extension gives "removed".
std::string parseDriveFileExtensionForLog(std::string_view path) {
  for (size_t i = path.size(); i > 0; i--) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c != '.') continue;
    std::string ext(path.substr(i - 1));
    if (ext.find('"') != std::string::npos) return "removed";
    ext.erase(std::remove(ext.begin(), ext.end(), ' '), ext.end());
    return ext;
  }
  return "unknown";
}

Error Shares::SetServerAddr(const std::string& addr) {
  std::shared_ptr<FileSystemForRemote> fs = b_.driveRemoteFS();
  if (!fs) return ErrDriveNotEnabled();
  fs->SetFileServerAddr(addr);
  return Error();
}

bool Shares::SharingEnabled() { return b_.driveSelfHasCapOr("drive:share", false); }
bool Shares::AccessEnabled() { return b_.driveSelfHasCapOr("drive:access", false); }

std::vector<Share> Shares::GetShares() {
  std::vector<Share> out;
  b_.driveWithLock([&] { out = b_.driveSharesLocked(); });
  return out;
}

// Callers must have checked that the remote file system is there, as it is used here without a
// test. Storing comes first, so a failed store leaves the file system with its old list.
Error Shares::storeAndTellLocked(const std::vector<Share>& shares) {
  if (Error err = b_.driveStoreSharesLocked(shares)) return err;
  b_.driveRemoteFS()->SetShares(shares);
  return Error();
}

// Drops the entry of the same name and puts the new one before the first greater name, which keeps
// a sorted list sorted: "b" set into "a", "c" gives "a", "b", "c".
Result<std::vector<Share>> Shares::setShareLocked(const Share& share) {
  if (!b_.driveRemoteFS()) return ErrDriveNotEnabled();
  std::vector<Share> out;
  bool placed = false;
  for (const Share& s : b_.driveSharesLocked()) {
    if (s.Name == share.Name) continue;
    if (!placed && s.Name > share.Name) {
      out.push_back(share);
      placed = true;
    }
    out.push_back(s);
  }
  if (!placed) out.push_back(share);
  if (Error err = storeAndTellLocked(out)) return err;
  return out;
}

Error Shares::SetShare(Share share) {
  Result<std::string> name = NormalizeShareName(share.Name);
  if (!name.ok()) return name.error();
  share.Name = *name;
  Result<std::vector<Share>> res = ErrDriveNotEnabled();  // replaced under the lock
  b_.driveWithLock([&] { res = setShareLocked(share); });
  if (!res.ok()) return res.error();
  NotifyShares(*res);
  return Error();
}

// A taken new name is refused, and that includes renaming a share to its current name. oldName is
// matched exactly as given; only the new name was normalised.
Result<std::vector<Share>> Shares::renameShareLocked(const std::string& oldName, const std::string& newName) {
  if (!b_.driveRemoteFS()) return ErrDriveNotEnabled();
  std::vector<Share> out;
  bool found = false;
  for (const Share& s : b_.driveSharesLocked()) {
    if (s.Name == newName) return rofs::ErrExist();
    Share c = s;
    if (c.Name == oldName) {
      c.Name = newName;
      found = true;
    }
    out.push_back(std::move(c));
  }
  if (!found) return rofs::ErrNotExist();
  std::stable_sort(out.begin(), out.end(), [](const Share& a, const Share& b) { return CompareShares(&a, &b) < 0; });
  if (Error err = storeAndTellLocked(out)) return err;
  return out;
}

Error Shares::RenameShare(const std::string& oldName, std::string_view newName) {
  Result<std::string> name = NormalizeShareName(newName);
  if (!name.ok()) return name.error();
  Result<std::vector<Share>> res = ErrDriveNotEnabled();  // replaced under the lock
  b_.driveWithLock([&] { res = renameShareLocked(oldName, *name); });
  if (!res.ok()) return res.error();
  NotifyShares(*res);
  return Error();
}

Result<std::vector<Share>> Shares::removeShareLocked(const std::string& name) {
  if (!b_.driveRemoteFS()) return ErrDriveNotEnabled();
  std::vector<Share> out;
  bool found = false;
  for (const Share& s : b_.driveSharesLocked()) {
    if (s.Name == name) {
      found = true;
      continue;
    }
    out.push_back(s);
  }
  if (!found) return rofs::ErrNotExist();
  if (Error err = storeAndTellLocked(out)) return err;
  return out;
}

Error Shares::RemoveShare(std::string_view name) {
  Result<std::string> n = NormalizeShareName(name);
  if (!n.ok()) return n.error();
  Result<std::vector<Share>> res = ErrDriveNotEnabled();  // replaced under the lock
  b_.driveWithLock([&] { res = removeShareLocked(*n); });
  if (!res.ok()) return res.error();
  NotifyShares(*res);
  return Error();
}

// The mutex is held across the send, so lists go out one at a time in the order they are recorded.
// The send takes the backend lock, so callers must not hold it. The first call sends even an empty
// list, since nothing is recorded yet.
void Shares::NotifyShares(const std::vector<Share>& shares) {
  MutexLock l(lastNotifiedDriveSharesMu_);
  if (lastNotifiedDriveShares_ && *lastNotifiedDriveShares_ == shares) return;
  lastNotifiedDriveShares_ = shares;
  b_.driveNotifyAllWatchers(shares);
}

void Shares::NotifyCurrentSharesLocked() {
  std::vector<Share> shares;
  if (SharingEnabled()) shares = b_.driveSharesLocked();
  // Calling NotifyShares directly would take the backend lock a second time. The task holds its
  // own copy of the list but only a pointer to this object, which must outlive it.
  b_.driveGo([this, shares = std::move(shares)] { NotifyShares(shares); });
}

}  // namespace halvern::drive
