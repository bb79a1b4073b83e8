// File: halvern/bridge/sftp_pool.h
//
// `SftpPool`: one SFTP session per device and port, shared by every caller
// and closed after 90 s without use, so that browsing pays for a mesh
// connection and an SSH handshake once. One dial per key runs at a time;
// callers that arrive meanwhile wait for it.
//
//   HV_ASSIGN_OR_RETURN(SftpLease s, pool->Take(ctx, "host:41643", dial));
//   Result<Attrs> a = s.client().Stat(path);
//   s.Check(a);  // a broken connection leaves the pool
//
// The pool's mutex is never held while dialing or closing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "halvern/bridge/mesh_fs.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/context.h"

namespace halvern::bridge {

inline constexpr Duration kSftpIdleLimit = std::chrono::seconds(90);

class SftpPool;

struct SftpSession {
  std::shared_ptr<MeshFSLink> link;
  Time created;
  Time last_use;    // guarded by the pool's mutex
  int inflight = 0;  // guarded by the pool's mutex
  // Out of the pool after a transport error; closed at its last release.
  bool broken = false;  // guarded by the pool's mutex
};

// One use of a pooled session, released when it goes.
class SftpLease {
 public:
  SftpLease(std::shared_ptr<SftpPool> pool, std::string key, std::shared_ptr<SftpSession> s)
      : pool_(std::move(pool)), key_(std::move(key)), s_(std::move(s)) {}
  SftpLease(SftpLease&& o) noexcept = default;
  SftpLease& operator=(SftpLease&&) = delete;
  ~SftpLease();

  sftp::Client& client() const { return *s_->link->sftp; }
  // An error that is not an SFTP status means the connection is gone: the
  // session leaves the pool so that the next take dials again.
  void Check(const Error& err);
  template <typename T>
  void Check(const Result<T>& r) {
    if (!r.ok()) Check(r.error());
  }

 private:
  std::shared_ptr<SftpPool> pool_;
  std::string key_;
  std::shared_ptr<SftpSession> s_;
};

class SftpPool : public std::enable_shared_from_this<SftpPool> {
 public:
  using Dialer = std::function<Result<std::unique_ptr<MeshFSLink>>()>;

  explicit SftpPool(std::shared_ptr<qvtime::Clock> clock) : clock_(std::move(clock)) {}

  // The session for key, dialed with `dial` when there is none; waiting for
  // another caller's dial ends with ctx.
  Result<SftpLease> Take(const Context& ctx, const std::string& key, const Dialer& dial) HV_EXCLUDES(mu_);
  // Closes every pooled session, in use or not. Dials in progress go on and
  // their sessions enter the emptied pool.
  void CloseAll() HV_EXCLUDES(mu_);
  size_t Size() HV_EXCLUDES(mu_);

 private:
  friend class SftpLease;
  struct DialFuture {
    DoneChan done{0};
    std::shared_ptr<SftpSession> s;
    Error err;
  };

  void Release(const std::shared_ptr<SftpSession>& s) HV_EXCLUDES(mu_);
  void MarkBroken(const std::string& key, const std::shared_ptr<SftpSession>& s) HV_EXCLUDES(mu_);
  void ArmReaperLocked() HV_REQUIRES(mu_);
  void Reap() HV_EXCLUDES(mu_);
  SftpLease LeaseLocked(const std::string& key, const std::shared_ptr<SftpSession>& s) HV_REQUIRES(mu_);

  const std::shared_ptr<qvtime::Clock> clock_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<SftpSession>> sessions_ HV_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<DialFuture>> dialing_ HV_GUARDED_BY(mu_);
  std::shared_ptr<qvtime::TimerController> reaper_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::bridge
