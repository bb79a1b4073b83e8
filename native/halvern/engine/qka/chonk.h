// File: qka/chonk.h
//
// Storage of verified network-lock updates, addressed by hash. `Chonk` is
// what chain selection reads and the authority commits to; `CompactableChonk`
// adds what compaction needs. Two stores implement both: `Mem` (memory, for
// nodes without a state directory) and `FS` (one directory per profile).
//
// The not-found error is one value, `ErrNotExist()`; callers recognise it by
// identity (`err == ErrNotExist()`): a wrapped or different error is a real
// failure. Updates handed to `CommitVerifiedAUMs` must be verified already;
// the store checks no signature. Lists come back as copies the caller owns.
//
// FS layout under its directory (directories 0700, files 0600, each file
// written atomically; nothing else reads them):
//   <P>/<H>                 one record per update: H is the hash's 52-character
//                           text, P its first two characters
//   last_active_ancestor    the marker hash, 32 raw bytes
// A record is a CBOR map {2: update, 3: first commit (Unix s), 4: purge (Unix
// s)}. Purging marks a record; a purged update is invisible until committed
// again, and keeps its first creation time. Compaction deletes the files of
// records purged longer than its minimum age ago, so the store stays bounded.
//
// Concurrency: each store has one reader/writer lock; every operation locks
// for itself. FS builds its index of hashes and children lazily on the first
// ChildAUMs/Heads/AllAUMs (releasing the read lock and taking the write lock,
// never upgrading) and drops it on every commit, purge and removal.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "qka/aum.h"
#include "qka/aum_hash.h"
#include "util/cbor/cbor.h"

namespace halvern::qvtime {
class Clock;
}  // namespace halvern::qvtime

namespace halvern::qka {

// "file does not exist": the one not-found error of both stores.
const Error& ErrNotExist();

// A stored record larger than this is refused before decoding; the largest
// valid update (512 keys with full metadata) is far smaller.
inline constexpr size_t kMaxRecordFileBytes = 1 << 20;

class Chonk {
 public:
  virtual ~Chonk() = default;
  // The stored update, or ErrNotExist().
  virtual Result<qka::AUM> AUM(const AUMHash& hash) = 0;
  // The stored updates whose parent is prev (empty when none).
  virtual Result<std::vector<qka::AUM>> ChildAUMs(const AUMHash& prev) = 0;
  virtual Error CommitVerifiedAUMs(std::span<const qka::AUM> updates) = 0;
  // The stored updates no stored update names as parent; no defined order.
  virtual Result<std::vector<qka::AUM>> Heads() = 0;
  // Absent when never set.
  virtual Result<std::optional<AUMHash>> LastActiveAncestor() = 0;
  virtual Error SetLastActiveAncestor(const AUMHash& hash) = 0;
};

class CompactableChonk : public Chonk {
 public:
  // The hashes of all stored (not purged) updates; no defined order.
  virtual Result<std::vector<AUMHash>> AllAUMs() = 0;
  // When the update was stored, or ErrNotExist().
  virtual Result<Time> CommitTime(const AUMHash& hash) = 0;
  virtual Error PurgeAUMs(std::span<const AUMHash> hashes) = 0;
  // Empties the store.
  virtual Error RemoveAll() = 0;

  // Frees what purged updates older than cutoff still occupy. Stores that
  // forget purged updates at once have nothing to do.
  virtual Error DeletePurgedBefore(Time /*cutoff*/) { return Error(); }
};

// The memory store. Commit times come from the clock given (the system
// clock when none).
class Mem final : public CompactableChonk {
 public:
  explicit Mem(std::shared_ptr<qvtime::Clock> clock = nullptr) : clock_(std::move(clock)) {}

  Result<qka::AUM> AUM(const AUMHash& hash) override;
  Result<std::vector<AUMHash>> AllAUMs() override;
  Result<std::vector<qka::AUM>> ChildAUMs(const AUMHash& prev) override;
  Result<Time> CommitTime(const AUMHash& hash) override;
  Error CommitVerifiedAUMs(std::span<const qka::AUM> updates) override;
  Result<std::vector<qka::AUM>> Heads() override;
  Result<std::optional<AUMHash>> LastActiveAncestor() override;
  // Hashes that are not stored are ignored.
  Error PurgeAUMs(std::span<const AUMHash> hashes) override;
  Error RemoveAll() override;
  Error SetLastActiveAncestor(const AUMHash& hash) override;

 private:
  Time now() const;

  const std::shared_ptr<qvtime::Clock> clock_;
  RWMutex mu_;
  std::unordered_map<AUMHash, qka::AUM> aums_ HV_GUARDED_BY(mu_);
  std::unordered_map<AUMHash, Time> commitTimes_ HV_GUARDED_BY(mu_);
  // Children in the order of their first commit.
  std::unordered_map<AUMHash, std::vector<AUMHash>> parentIndex_ HV_GUARDED_BY(mu_);
  std::optional<AUMHash> lastActiveAncestor_ HV_GUARDED_BY(mu_);
};

// An empty memory store.
std::shared_ptr<Mem> ChonkMem(std::shared_ptr<qvtime::Clock> clock = nullptr);

// One update file's content.
struct fsHashInfo {
  std::optional<qka::AUM> AUM;
  int64_t CreatedUnix = 0;  // first commit
  int64_t PurgedUnix = 0;   // above 0: purged

  std::vector<uint8_t> Serialize() const;
  // Decodes the first CBOR item of data; bytes after it are ignored.
  Error Unserialize(std::span<const uint8_t> data);
};

// The file store over one directory. Creation and purge stamps come from the
// clock given (the system clock when none).
class FS final : public CompactableChonk {
 public:
  FS(std::string base, std::shared_ptr<qvtime::Clock> clock) : base_(std::move(base)), clock_(std::move(clock)) {}

  Result<qka::AUM> AUM(const AUMHash& hash) override;
  Result<std::vector<AUMHash>> AllAUMs() override;
  Result<std::vector<qka::AUM>> ChildAUMs(const AUMHash& prev) override;
  // A record written without a creation time reports its file's mtime.
  Result<Time> CommitTime(const AUMHash& hash) override;
  // Stops at the first failure; earlier updates stay committed.
  Error CommitVerifiedAUMs(std::span<const qka::AUM> updates) override;
  Result<std::vector<qka::AUM>> Heads() override;
  Result<std::optional<AUMHash>> LastActiveAncestor() override;
  // A hash without a file fails; records already purged are left alone.
  Error PurgeAUMs(std::span<const AUMHash> hashes) override;
  // Removes the directory; later commits recreate it.
  Error RemoveAll() override;
  Error SetLastActiveAncestor(const AUMHash& hash) override;
  // Deletes the files of records purged before cutoff.
  Error DeletePurgedBefore(Time cutoff) override;

  const std::string& base() const { return base_; }
  // The file of an update: base/P/H.
  std::string filename(const AUMHash& hash) const;

 private:
  Time now() const;

  Result<fsHashInfo> get(const AUMHash& hash) const;
  Result<qka::AUM> aumLocked(const AUMHash& hash) const;
  Error buildIndexLocked() HV_REQUIRES(mu_);
  // Answers from a built index.
  Result<std::vector<AUMHash>> allAUMsLocked() const HV_REQUIRES_SHARED(mu_);
  Result<std::vector<qka::AUM>> childAUMsLocked(const AUMHash& prev) const HV_REQUIRES_SHARED(mu_);
  Result<std::vector<qka::AUM>> headsLocked() const HV_REQUIRES_SHARED(mu_);
  void invalidateIndexLocked() HV_REQUIRES(mu_);
  // Calls f with every record file in name order, purged ones only when
  // asked; names that are not hashes are logged and skipped.
  Error scanHashes(bool include_purged, const std::function<Error(const AUMHash&, const fsHashInfo&)>& f) const;
  Error commit(const AUMHash& hash, const std::function<void(fsHashInfo&)>& change) HV_REQUIRES(mu_);

  const std::string base_;
  const std::shared_ptr<qvtime::Clock> clock_;
  mutable RWMutex mu_;
  std::optional<std::unordered_set<AUMHash>> aumIndex_ HV_GUARDED_BY(mu_);
  std::unordered_map<AUMHash, std::vector<AUMHash>> parentIndex_ HV_GUARDED_BY(mu_);
};

// A file store over dir, created (mode 0700) when missing.
Result<std::shared_ptr<FS>> ChonkDir(const std::string& dir, std::shared_ptr<qvtime::Clock> clock = nullptr);

struct CompactOptions {
  size_t MinChain = 0;  // updates kept back from the head, at least
  Duration MinAge{0};   // updates stored more recently are kept
  // "Now" of the age checks; the system clock when absent.
  std::shared_ptr<qvtime::Clock> Clock;
};

// MinChain 24, MinAge 14 days.
CompactOptions CompactionDefaults();

// Purges the updates the chain no longer needs, records the new last active
// ancestor and returns it. A failing purge leaves the marker already moved.
// Then frees purged updates older than MinAge for good.
Result<AUMHash> Compact(CompactableChonk& storage, const AUMHash& head, const CompactOptions& opts);

}  // namespace halvern::qka
