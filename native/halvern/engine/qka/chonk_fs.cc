/*
 * Stores each update as one CBOR record file, in a subdirectory named after the first two
 * characters of its hash text, with a separate marker file in the base directory. Lookups by hash
 * open the record directly, while whole-store reads use two in-memory indexes that a directory
 * scan fills and that commits, purges and RemoveAll drop. Purging only marks a record;
 * DeletePurgedBefore later unlinks it. One reader/writer lock covers files and indexes: the public
 * methods take it, and get, commit, scanHashes and the Locked helpers rely on the caller holding
 * it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "atomicfile/atomicfile.h"
#include "base/sprintf.h"
#include "qka/chonk.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"

namespace halvern::qka {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr char kLastActiveAncestorFile[] = "last_active_ancestor";

Error OSError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

// Creates dir (mode 0700) when missing; an existing one is fine.
Error MkdirOne(const std::string& dir) {
  // EEXIST also comes back when the name belongs to a regular file, which is why ChonkDir stats
  // the path afterwards.
  if (::mkdir(dir.c_str(), kDirMode) == 0 || errno == EEXIST) return Error();
  return OSError("mkdir", dir, errno);
}

Error MkdirAll(const std::string& dir) {
  // The search starts at 1 so that the leading slash of an absolute path does not yield an empty
  // prefix: "/a/b" creates "/a", then "/a/b".
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    HV_RETURN_IF_ERROR(MkdirOne(dir.substr(0, pos)));
  }
  return MkdirOne(dir);
}

struct DirEntry {
  std::string name;
  bool dir = false;
};

// The entries of dir in name order; ENOENT is reported as ErrNotExist().
Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno == ENOENT ? ErrNotExist() : OSError("open", dir, errno);
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // must be zero before each call.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not fill in d_type, so the type then has to come from stat; an entry
    // that cannot be examined counts as a non-directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({name, is_dir});
    errno = 0;
  }
  // Saved first because closedir may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err) return OSError("readdirent", dir, err);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Reads at most limit+1 bytes of an open file.
Result<std::vector<uint8_t>> ReadBounded(int fd, const std::string& path, size_t limit) {
  std::vector<uint8_t> buf(std::min<size_t>(limit + 1, 64 * 1024));
  size_t n = 0;
  for (;;) {
    if (n == buf.size()) {
      // A full buffer larger than limit already proves the file is over the limit, so the rest is
      // left unread.
      if (buf.size() > limit) break;
      buf.resize(std::min(buf.size() * 2, limit + 1));
    }
    const ssize_t r = ::read(fd, buf.data() + n, buf.size() - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return OSError("read", path, errno);
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  buf.resize(n);
  return buf;
}

const logger::Logf& FSProcessLog() {
  // The logger is never freed, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const logger::Logf& l = *new logger::Logf(logger::FromLines(logger::StdLog));
  return l;
}

}  // namespace

std::vector<uint8_t> fsHashInfo::Serialize() const {
  cbor::Writer w(256);
  // The header must announce exactly the pairs written below. Key 2 is always present, while a
  // zero time is left out: CreatedUnix 5 and PurgedUnix 0 give a map of 2.
  w.MapHeader(1 + (CreatedUnix != 0) + (PurgedUnix != 0));
  w.Uint(2);
  if (AUM) {
    AUM->Encode(w);
  } else {
    w.Null();
  }
  if (CreatedUnix != 0) {
    w.Uint(3);
    w.Int(CreatedUnix);
  }
  if (PurgedUnix != 0) {
    w.Uint(4);
    w.Int(PurgedUnix);
  }
  return w.Take();
}

// Decodes into a local record and moves it over *this only at the end, so a failure leaves the
// object unchanged. Keys other than 2, 3 and 4 are skipped, and a missing time stays at its
// default.
Error fsHashInfo::Unserialize(std::span<const uint8_t> data) {
  HV_ASSIGN_OR_RETURN(const cbor::Item it, cbor::DecodeFirst(data));
  fsHashInfo info;
  HV_RETURN_IF_ERROR(cbor::ForEachField(it, "fsHashInfo", [&](uint64_t field, const cbor::Item& v) -> Error {
    switch (field) {
      case 2:
        return info.AUM.emplace().Decode(v);
      case 3: {
        HV_ASSIGN_OR_RETURN(info.CreatedUnix, cbor::ReadInt64(v, "fsHashInfo.CreatedUnix"));
        break;
      }
      case 4: {
        HV_ASSIGN_OR_RETURN(info.PurgedUnix, cbor::ReadInt64(v, "fsHashInfo.PurgedUnix"));
        break;
      }
    }
    return Error();
  }));
  *this = std::move(info);
  return Error();
}

Result<std::shared_ptr<FS>> ChonkDir(const std::string& dir, std::shared_ptr<qvtime::Clock> clock) {
  if (Error err = MkdirAll(dir)) return Errorf("creating chonk root dir: %v", err);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return OSError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("chonk directory %q is a file", dir);
  return std::make_shared<FS>(dir, std::move(clock));
}

// A hash text starting "ABCD" maps to base/AB/ABCD..., so the path follows from the hash alone.
std::string FS::filename(const AUMHash& hash) const {
  const std::string text = hash.String();
  return base_ + "/" + text.substr(0, 2) + "/" + text;
}

// Purged records are returned too; callers check PurgedUnix themselves. ErrNotExist means that the
// file is absent, and other failures keep their own error, a distinction commit() depends on.
Result<fsHashInfo> FS::get(const AUMHash& hash) const {
  const std::string path = filename(hash);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ErrNotExist() : OSError("open", path, errno);
  Result<std::vector<uint8_t>> data = ReadBounded(fd, path, kMaxRecordFileBytes);
  ::close(fd);
  if (!data.ok()) return data.error();
  if (data->size() > kMaxRecordFileBytes) return Error::New("record too large");
  fsHashInfo info;
  HV_RETURN_IF_ERROR(info.Unserialize(*data));
  if (info.AUM) {
    // The hash is computed again from the decoded content, so a record stored under another hash's
    // name is refused.
    const AUMHash actual = info.AUM->Hash();
    if (actual != hash) return Errorf("%s: AUM does not match file name hash %s", path, actual);
  }
  return info;
}

// A purged record looks the same as an absent one to readers.
Result<qka::AUM> FS::aumLocked(const AUMHash& hash) const {
  HV_ASSIGN_OR_RETURN(fsHashInfo info, get(hash));
  if (!info.AUM || info.PurgedUnix > 0) return ErrNotExist();
  return std::move(*info.AUM);
}

Time FS::now() const { return clock_ ? clock_->Now() : Time::Now(); }

Result<qka::AUM> FS::AUM(const AUMHash& hash) {
  ReaderLock l(mu_);
  return aumLocked(hash);
}

Result<Time> FS::CommitTime(const AUMHash& hash) {
  ReaderLock l(mu_);
  HV_ASSIGN_OR_RETURN(const fsHashInfo info, get(hash));
  if (info.PurgedUnix > 0) return ErrNotExist();
  // A record without a creation time falls back to the file's modification time; if even that stat
  // fails, the result is a default Time and not an error.
  if (info.CreatedUnix > 0) return Time::Unix(info.CreatedUnix, 0);
  struct stat st;
  if (::stat(filename(hash).c_str(), &st) != 0) return Time();
  return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The three index-backed reads answer under the read lock when the index is
// built; otherwise they build it under the write lock (never upgrading) and
// answer there.
Result<std::vector<AUMHash>> FS::AllAUMs() {
  mu_.lock_shared();
  if (aumIndex_) {
    // The answer is copied out before unlocking, since a writer may drop the index as soon as the
    // lock is free.
    auto out = allAUMsLocked();
    mu_.unlock_shared();
    return out;
  }
  mu_.unlock_shared();
  WriterLock l(mu_);
  HV_RETURN_IF_ERROR(buildIndexLocked());
  return allAUMsLocked();
}

Result<std::vector<qka::AUM>> FS::ChildAUMs(const AUMHash& prev) {
  mu_.lock_shared();
  if (aumIndex_) {
    auto out = childAUMsLocked(prev);
    mu_.unlock_shared();
    return out;
  }
  mu_.unlock_shared();
  WriterLock l(mu_);
  HV_RETURN_IF_ERROR(buildIndexLocked());
  return childAUMsLocked(prev);
}

Result<std::vector<qka::AUM>> FS::Heads() {
  mu_.lock_shared();
  if (aumIndex_) {
    auto out = headsLocked();
    mu_.unlock_shared();
    return out;
  }
  mu_.unlock_shared();
  WriterLock l(mu_);
  HV_RETURN_IF_ERROR(buildIndexLocked());
  return headsLocked();
}

Result<std::vector<AUMHash>> FS::allAUMsLocked() const {
  return std::vector<AUMHash>(aumIndex_->begin(), aumIndex_->end());
}

Result<std::vector<qka::AUM>> FS::childAUMsLocked(const AUMHash& prev) const {
  std::vector<qka::AUM> out;
  auto it = parentIndex_.find(prev);
  // An unknown parent and one without children both give an empty list, not an error.
  if (it == parentIndex_.end()) return out;
  for (size_t i = 0; i < it->second.size(); ++i) {
    Result<qka::AUM> a = aumLocked(it->second[i]);
    if (!a.ok()) return Errorf("reading child %d of %x: %w", i, prev, a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

// A head is an indexed update that no other indexed update names as its parent. With 0 <- 1 <- 2,
// purging 2 takes it out of the index and 1 becomes the head. aumIndex_ is dereferenced, so the
// index must be built first.
Result<std::vector<qka::AUM>> FS::headsLocked() const {
  std::vector<qka::AUM> out;
  for (const AUMHash& h : *aumIndex_) {
    if (parentIndex_.contains(h)) continue;
    Result<qka::AUM> a = aumLocked(h);
    if (!a.ok()) return Errorf("reading head %x: %w", h, a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

Error FS::buildIndexLocked() {
  // Another thread may have built the index after the caller gave up its read lock and before it
  // got the write lock.
  if (aumIndex_) return Error();
  std::unordered_set<AUMHash> hashes;
  std::unordered_map<AUMHash, std::vector<AUMHash>> parents;
  HV_RETURN_IF_ERROR(scanHashes(false, [&](const AUMHash& h, const fsHashInfo& info) -> Error {
    if (!info.AUM) return Error();
    hashes.insert(h);
    if (const std::optional<AUMHash> parent = info.AUM->Parent()) parents[*parent].push_back(h);
    return Error();
  }));
  // Both indexes are published only after a complete scan, so a failed one leaves aumIndex_ unset
  // and the next read scans again.
  aumIndex_ = std::move(hashes);
  parentIndex_ = std::move(parents);
  return Error();
}

// A set aumIndex_ vouches for parentIndex_ as well, so the two are dropped together.
void FS::invalidateIndexLocked() {
  aumIndex_.reset();
  parentIndex_.clear();
}

// Visits records by prefix name, then file name, which puts the children in parentIndex_ in
// ascending order of hash text. An unreadable record or an error from f ends the scan.
Error FS::scanHashes(bool include_purged, const std::function<Error(const AUMHash&, const fsHashInfo&)>& f) const {
  Result<std::vector<DirEntry>> prefixes = ListDir(base_);
  // A removed store is an empty one until the next commit recreates it.
  if (!prefixes.ok() && prefixes.error() == ErrNotExist()) return Error();
  if (!prefixes.ok()) return Errorf("reading prefix dirs: %v", prefixes.error());
  for (const DirEntry& prefix : *prefixes) {
    // Skips plain files in the base directory, such as the last_active_ancestor marker.
    if (!prefix.dir) continue;
    const std::string dir = base_ + "/" + prefix.name;
    Result<std::vector<DirEntry>> files = ListDir(dir);
    if (!files.ok()) {
      return Errorf("reading prefix dir: %v", files.error() == ErrNotExist() ? OSError("open", dir, ENOENT)
                                                                             : files.error());
    }
    for (const DirEntry& file : *files) {
      AUMHash h;
      if (Error err = h.UnmarshalText(file.name)) {
        FSProcessLog()("ignoring unexpected non-AUM: %s: %v", file.name, err);
        continue;
      }
      Result<fsHashInfo> info = get(h);
      if (!info.ok()) return Errorf("reading %x: %v", h, info.error());
      if (info->PurgedUnix > 0 && !include_purged) continue;
      HV_RETURN_IF_ERROR(f(h, *info));
    }
  }
  return Error();
}

// Reads the record, lets change edit it and writes it back, so fields that change does not touch
// survive. Only a missing record gets a new creation time. Any other read error stops here, so a
// damaged file is not overwritten.
Error FS::commit(const AUMHash& hash, const std::function<void(fsHashInfo&)>& change) {
  fsHashInfo info;
  Result<fsHashInfo> got = get(hash);
  if (got.ok()) {
    info = std::move(*got);
  } else if (got.error() == ErrNotExist()) {
    info.CreatedUnix = now().Unix();
  } else {
    return got.error();
  }
  change(info);
  if (info.AUM) {
    const AUMHash actual = info.AUM->Hash();
    if (actual != hash) return Errorf("cannot commit AUM with hash %x to %x", actual, hash);
  }
  const std::string path = filename(hash);
  const std::string dir = path.substr(0, path.rfind('/'));
  // RemoveAll deletes the base directory too, so it may have to be created again.
  Error err = MkdirOne(base_);
  if (!err) err = MkdirOne(dir);
  if (err) return Errorf("creating directory: %v", err);
  const std::vector<uint8_t> data = info.Serialize();
  return atomicfile::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                               kFileMode);
}

Error FS::CommitVerifiedAUMs(std::span<const qka::AUM> updates) {
  WriterLock l(mu_);
  // Dropped before the first write, so a batch that fails midway leaves no index that lacks the
  // updates already written.
  invalidateIndexLocked();
  for (size_t i = 0; i < updates.size(); ++i) {
    const qka::AUM& a = updates[i];
    const AUMHash h = a.Hash();
    Error err = commit(h, [&](fsHashInfo& info) {
      info.AUM = a;
      // Clearing the mark brings a purged update back, with its first creation time.
      info.PurgedUnix = 0;
    });
    if (err) return Errorf("committing update[%d] (%x): %v", i, h, err);
  }
  return Error();
}

Error FS::PurgeAUMs(std::span<const AUMHash> hashes) {
  // Returning early keeps the index, as nothing will change.
  if (hashes.empty()) return Error();
  WriterLock l(mu_);
  invalidateIndexLocked();
  const int64_t t = now().Unix();
  for (size_t i = 0; i < hashes.size(); ++i) {
    Result<fsHashInfo> info = get(hashes[i]);
    // A missing hash ends the batch, and records marked before it stay purged.
    if (!info.ok()) return Errorf("reading %d (%x): %w", i, hashes[i], info.error());
    // Skipping a purged record preserves its first purge time, the one DeletePurgedBefore
    // compares.
    if (!info->AUM || info->PurgedUnix > 0) continue;
    Error err = commit(hashes[i], [&](fsHashInfo& rec) { rec.PurgedUnix = t; });
    if (err) return Errorf("committing purge[%d] (%x): %w", i, hashes[i], err);
  }
  return Error();
}

// The index is left alone because purged records are not part of it.
Error FS::DeletePurgedBefore(Time cutoff) {
  WriterLock l(mu_);
  std::vector<AUMHash> old;
  HV_RETURN_IF_ERROR(scanHashes(true, [&](const AUMHash& h, const fsHashInfo& info) -> Error {
    // Compares whole seconds strictly: with a cutoff of 100, a record purged at 99 goes and one
    // purged at 100 stays.
    if (info.PurgedUnix > 0 && info.PurgedUnix < cutoff.Unix()) old.push_back(h);
    return Error();
  }));
  for (const AUMHash& h : old) {
    const std::string path = filename(h);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OSError("remove", path, errno);
  }
  return Error();
}

Result<std::optional<AUMHash>> FS::LastActiveAncestor() {
  ReaderLock l(mu_);
  const std::string path = base_ + "/" + kLastActiveAncestorFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No marker yet is a normal state, reported as an empty optional.
    if (errno == ENOENT) return std::optional<AUMHash>();
    return OSError("open", path, errno);
  }
  Result<std::vector<uint8_t>> data = ReadBounded(fd, path, 32);
  struct stat st;
  // ReadBounded stops at 33 bytes, so the error message takes the true length from fstat: a
  // 100-byte file reports 100, not 33.
  const bool have_size = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!data.ok()) return data.error();
  if (data->size() != 32) {
    return Errorf("stored hash is of wrong length: %d != %d", have_size ? st.st_size : data->size(), 32);
  }
  std::array<uint8_t, 32> h;
  std::copy(data->begin(), data->end(), h.begin());
  return std::optional<AUMHash>(AUMHash(h));
}

Error FS::SetLastActiveAncestor(const AUMHash& hash) {
  WriterLock l(mu_);
  HV_RETURN_IF_ERROR(MkdirOne(base_));
  const auto& b = hash.bytes();
  return atomicfile::WriteFile(base_ + "/" + kLastActiveAncestorFile,
                               std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), kFileMode);
}

Error FS::RemoveAll() {
  WriterLock l(mu_);
  invalidateIndexLocked();
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, and a directory that
  // is already gone is no error.
  std::filesystem::remove_all(base_, ec);
  if (ec) return Errorf("removing %s: %s", base_, ec.message());
  return Error();
}

}  // namespace halvern::qka
