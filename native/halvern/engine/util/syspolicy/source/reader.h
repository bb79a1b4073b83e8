// File: util/syspolicy/source/reader.h
//
// `Reader`: reads every defined setting that a store may configure into a
// snapshot, keeps the last one, re-reads after the store reports a change,
// and tells each open `ReadingSession` that the policy may have changed.
//
// Locking: `mu_` serialises reloads, change notices, session bookkeeping and
// closing; store reads run with it held. Change notices never wait: each
// session has a one-slot queue, and a notice finding it full is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "runtime/chan.h"
#include "util/syspolicy/setting/setting.h"
#include "util/syspolicy/setting/snapshot.h"
#include "util/syspolicy/source/store.h"

namespace halvern::source {

class ReadingSession;

class Reader : public std::enable_shared_from_this<Reader> {
 public:
  // Reads the store once. Fails with ErrStoreClosed for an expired store,
  // or with the definitions' or the first read's error.
  static Result<std::shared_ptr<Reader>> New(std::shared_ptr<Store> store, setting::Origin origin);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const setting::Origin& Origin() const { return origin_; }
  // The last snapshot, re-read first when the store reported a change; a
  // failed re-read is logged and the last snapshot returned.
  setting::SnapshotPtr GetSettings() HV_EXCLUDES(mu_);
  // Fails with ErrStoreClosed once closing.
  Result<std::shared_ptr<ReadingSession>> OpenSession() HV_EXCLUDES(mu_);
  // Fires when the reader is closed.
  DoneChan Done() const { return done_; }
  // Closes the store and every session. Even when closing the store fails
  // (its error is returned) the reader ends: Done fires and sessions close,
  // so nobody waits on a reader that can no longer change.
  Error Close() HV_EXCLUDES(mu_);

 private:
  friend class ReadingSession;
  struct Reloaded {
    setting::SnapshotPtr snapshot;  // the last one, also on error
    Error err;
  };

  Reader(std::shared_ptr<Store> store, setting::Origin origin,
         std::vector<std::shared_ptr<const setting::Definition>> settings)
      : origin_(std::move(origin)), settings_(std::move(settings)), store_(std::move(store)) {}
  Reloaded Reload(bool force) HV_EXCLUDES(mu_);
  void OnStoreChanged() HV_EXCLUDES(mu_);
  void CloseSession(uint64_t handle) HV_EXCLUDES(mu_);
  void WatchExpiry(DoneChan store_done);

  const setting::Origin origin_;
  const std::vector<std::shared_ptr<const setting::Definition>> settings_;
  const DoneChan done_{0};

  Mutex mu_;
  std::shared_ptr<Store> store_ HV_GUARDED_BY(mu_);
  std::function<void()> unregister_change_notifier_ HV_GUARDED_BY(mu_);
  bool closing_ HV_GUARDED_BY(mu_) = false;
  bool up_to_date_ HV_GUARDED_BY(mu_) = false;
  setting::SnapshotPtr last_policy_ HV_GUARDED_BY(mu_);
  uint64_t next_handle_ HV_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Chan<Unit>> sessions_ HV_GUARDED_BY(mu_);
};

// One reader of a source's settings, told of changes through PolicyChanged.
class ReadingSession {
 public:
  ReadingSession(std::shared_ptr<Reader> reader, Chan<Unit> changed, uint64_t handle)
      : reader_(std::move(reader)), changed_(std::move(changed)), handle_(handle) {}
  ~ReadingSession() { Close(); }
  ReadingSession(const ReadingSession&) = delete;
  ReadingSession& operator=(const ReadingSession&) = delete;

  // Holds one notice at most; closed when the session or its reader closes.
  const Chan<Unit>& PolicyChanged() const { return changed_; }
  // Reads the store now.
  Result<setting::SnapshotPtr> ReadSettings();
  const std::shared_ptr<Reader>& GetReader() const { return reader_; }
  void Close() { reader_->CloseSession(handle_); }

 private:
  const std::shared_ptr<Reader> reader_;
  const Chan<Unit> changed_;
  const uint64_t handle_;
};

}  // namespace halvern::source
