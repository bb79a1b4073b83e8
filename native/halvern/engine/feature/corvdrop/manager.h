// File: feature/corvdrop/manager.h
//
// The receive store of one login profile: files pushed by peers land in
// partial files that are renamed into place when complete; a sender resumes
// a broken transfer from the block hashes of its partial file; each received
// file keeps a record of its sender; errors never carry file-system paths.
//
// Free space: a put of known length claims its length before it writes and
// gives back what it has written as it goes (the file system shows that
// part) and the rest when it ends, so puts running at once cannot each pass
// the check against the same free space.
//
// Locks: the transfer table's mu_ comes before the deleter's lock; a
// transfer's own mu and spaceMu_ are taken alone, and progress callbacks run
// after they are released.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "feature/corvdrop/deleter.h"
#include "feature/corvdrop/fileops.h"
#include "ipn/notify.h"
#include "ipn/state_store.h"
#include "net/httpapi/httpapi.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"
#include "types/wire/codec.h"

namespace halvern::corvdrop {

// "Corvdrop disabled; no storage directory"
const Error& ErrNoCorvdrop();
// "invalid filename"
const Error& ErrInvalidFileName();
// "file already exists"
const Error& ErrFileExists();
// "Corvdrop folder not configured or accessible"
const Error& ErrNotAccessible();
// "insufficient storage": the put would eat into the free-space reserve.
const Error& ErrNoSpace();

inline constexpr int64_t kBlockSize = 65536;
inline constexpr std::string_view kHashAlgorithm = "sha256";
inline constexpr std::string_view kSenderSuffix = ".velmora-sender";
inline constexpr std::string_view kReceivedKey = "_corvdrop-received";
// Free space a put must leave on the root's file system.
inline constexpr uint64_t kDefaultFreeReserve = uint64_t{1} << 30;
// How often a put of unknown length looks at the free space again.
inline constexpr int64_t kSpaceCheckInterval = int64_t{64} << 20;

// A SHA-256 digest written as 64 lower-case hexadecimal digits.
struct checksumHex {
  static constexpr std::string_view kTypeName = "corvdrop.checksum";
  std::array<uint8_t, 32> sum{};
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view s);
  bool operator==(const checksumHex&) const = default;
};

struct blockChecksum {
  checksumHex Checksum;
  std::string Algorithm;
  int64_t Size = 0;
};
HV_WIRE_DECLARE(blockChecksum);

struct WaitingFile {
  std::string Name;
  int64_t Size = 0;
  std::string SenderID;
};
HV_WIRE_DECLARE(WaitingFile);

struct managerOptions {
  logger::Logf Logf;
  std::shared_ptr<qvtime::Clock> Clock;
  std::shared_ptr<ipn::StateStore> State;
  bool DirectFileMode = false;
  std::shared_ptr<FileOps> fileOps;
  std::function<void()> SendFileNotify;
  uint64_t FreeReserve = kDefaultFreeReserve;
};

// Yields the next block's checksum; (nullopt, nil) at the end.
using NextChecksumFunc = std::function<Result<std::optional<blockChecksum>>()>;

// A file opened for reading through the store.
struct OpenedFile {
  std::unique_ptr<OSFile> file;
  int64_t size = 0;
};

class manager {
 public:
  static std::shared_ptr<manager> New(managerOptions opts);
  ~manager();
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  // Accepts a null manager.
  static void Shutdown(manager* m);

  // The file length (offset included).
  Result<int64_t> PutFile(const std::string& id, const std::string& baseName, httpapi::Body& r, int64_t offset,
                          int64_t length);
  Result<std::vector<std::string>> PartialFiles(const std::string& id);
  // (next, close).
  Result<std::pair<NextChecksumFunc, std::function<void()>>> HashPartialFile(const std::string& id,
                                                                           const std::string& baseName);
  bool HasFilesWaiting();
  Result<std::vector<WaitingFile>> WaitingFiles();
  Result<OpenedFile> OpenFile(const std::string& name);
  Error DeleteFile(const std::string& name);
  std::vector<ipn::PartialFile> IncomingFiles();

  const managerOptions& opts() const { return opts_; }

 private:
  explicit manager(managerOptions opts);
  struct incomingFile;
  class spaceClaim;
  using incomingFileKey = std::pair<std::string, std::string>;  // (id, name)

  Result<int64_t> putFile(const std::string& id, const std::string& baseName, httpapi::Body& r, int64_t offset,
                          int64_t length);
  Error redactAndLogError(std::string_view op, const Error& err);
  void writeSender(const std::string& baseName, const std::string& id);
  std::string readSender(const std::string& baseName);
  // Claims need bytes when the free space, less what running puts have
  // claimed, keeps the reserve after them; ErrNoSpace otherwise. An unknown
  // free space claims nothing and lets the write itself fail.
  Result<spaceClaim> claimSpace(uint64_t need);
  void releaseSpace(uint64_t n);

  managerOptions opts_;
  RWMutex mu_;  // guards incomingFiles_
  std::map<incomingFileKey, std::shared_ptr<incomingFile>> incomingFiles_ HV_GUARDED_BY(mu_);
  fileDeleter deleter_;
  std::atomic<int64_t> totalReceived_{0};
  std::atomic<int64_t> emptySince_{-1};
  Mutex spaceMu_;
  uint64_t claimedBytes_ HV_GUARDED_BY(spaceMu_) = 0;
};

// The store's name check: the file-operations check, and none of the
// suffixes the store uses for its own files.
Error validateBaseName(std::string_view name);
// "redacted." and the text's Adler-32 in lower-case hexadecimal.
std::string redactString(std::string_view s);
// The error with every path it carries replaced by its redacted form.
Error redactError(const Error& err);

// The partial-file suffix of a sender.
std::string partialSuffix(std::string_view id);

}  // namespace halvern::corvdrop
