/*
 * Hands out counted leases on shared SFTP sessions and closes a session once it breaks, idles or
 * the pool is emptied. Take finds or dials a session, and the lease's destructor gives it back
 * through Release. Sessions to be closed are picked under the mutex and closed after it is
 * dropped. The reaper is a one-shot timer that is armed again while sessions remain.
 */
#include "halvern/bridge/sftp_pool.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/sftp/errors.h"

namespace halvern::bridge {

// Closes from the SFTP client down to the raw connection and skips parts that were not set.
// CloseAll and the last release of a broken session can both get here, so the work runs once.
void MeshFSLink::Close() {
  std::call_once(closed_, [this] {
    if (sftp) (void)sftp->Close();
    if (session) (void)session->Close();
    if (ssh) ssh->Close();
    if (conn) (void)conn->Close();
  });
}

SftpLease::~SftpLease() {
  if (pool_) pool_->Release(s_);
}

void SftpLease::Check(const Error& err) {
  if (err && sftp::CodeOf(err) == sftp::StatusCode::kOk) pool_->MarkBroken(key_, s_);
}

SftpLease SftpPool::LeaseLocked(const std::string& key, const std::shared_ptr<SftpSession>& s) {
  ++s->inflight;
  s->last_use = clock_->Now();
  return SftpLease(shared_from_this(), key, s);
}

Result<SftpLease> SftpPool::Take(const Context& ctx, const std::string& key, const Dialer& dial) {
  std::shared_ptr<DialFuture> mine;
  for (;;) {
    std::shared_ptr<DialFuture> other;
    {
      MutexLock l(mu_);
      if (auto it = sessions_.find(key); it != sessions_.end()) return LeaseLocked(key, it->second);
      if (auto it = dialing_.find(key); it != dialing_.end()) {
        other = it->second;
      } else {
        mine = std::make_shared<DialFuture>();
        dialing_[key] = mine;
        break;
      }
    }
    if (Select(Recv(other->done), Recv(ctx.Done())) == 1) return ctx.Err();
    // A failed dial fails its waiters too. After a good one they loop and lease from the map, or
    // dial themselves if the session has already left it.
    if (other->err) return other->err;
  }

  Result<std::unique_ptr<MeshFSLink>> link = dial();
  std::shared_ptr<SftpSession> loser;
  std::optional<SftpLease> lease;
  {
    MutexLock l(mu_);
    dialing_.erase(key);
    if (!link.ok()) {
      mine->err = link.error();
    } else {
      auto s = std::make_shared<SftpSession>();
      s->link = std::move(*link);
      s->created = clock_->Now();
      s->last_use = s->created;
      auto [it, fresh] = sessions_.try_emplace(key, s);
      if (!fresh) {
        loser = s;
      } else {
        ArmReaperLocked();
      }
      mine->s = it->second;
      lease.emplace(LeaseLocked(key, it->second));
    }
  }
  mine->done.Close();
  if (loser) loser->link->Close();
  if (!link.ok()) return link.error();
  return std::move(*lease);
}

void SftpPool::Release(const std::shared_ptr<SftpSession>& s) {
  bool close = false;
  {
    MutexLock l(mu_);
    s->inflight = std::max(0, s->inflight - 1);
    s->last_use = clock_->Now();
    close = s->broken && s->inflight == 0;
  }
  if (close) s->link->Close();
}

void SftpPool::MarkBroken(const std::string& key, const std::shared_ptr<SftpSession>& s) {
  MutexLock l(mu_);
  s->broken = true;
  // Two leases may share a failed session. By the second Check the key may hold a freshly dialed
  // one, which the pointer comparison keeps.
  if (auto it = sessions_.find(key); it != sessions_.end() && it->second == s) sessions_.erase(it);
}

void SftpPool::ArmReaperLocked() {
  if (reaper_) return;
  std::weak_ptr<SftpPool> weak = weak_from_this();
  reaper_ = clock_->AfterFunc(kSftpIdleLimit, [weak] {
    if (auto self = weak.lock()) self->Reap();
  });
}

void SftpPool::Reap() {
  std::vector<std::shared_ptr<SftpSession>> idle;
  {
    MutexLock l(mu_);
    reaper_.reset();
    const Time now = clock_->Now();
    std::erase_if(sessions_, [&](const auto& kv) {
      const std::shared_ptr<SftpSession>& s = kv.second;
      // With the timer armed at 0 s and a last use at 10 s, the run at 90 s sees 80 s and keeps
      // the session; the run at 180 s sees 170 s and takes it.
      if (s->inflight > 0 || now.Sub(s->last_use) <= kSftpIdleLimit) return false;
      idle.push_back(s);
      return true;
    });
    if (!sessions_.empty()) ArmReaperLocked();
  }
  for (const auto& s : idle) s->link->Close();
}

void SftpPool::CloseAll() {
  std::map<std::string, std::shared_ptr<SftpSession>> all;
  {
    MutexLock l(mu_);
    all = std::exchange(sessions_, {});
    if (reaper_) reaper_->Stop();
    reaper_.reset();
  }
  for (const auto& kv : all) kv.second->link->Close();
}

size_t SftpPool::Size() {
  MutexLock l(mu_);
  return sessions_.size();
}

}  // namespace halvern::bridge
