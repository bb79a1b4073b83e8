/*
 * Runs one background task that reads from the connection once per armed request and reports a
 * client that left. Start and Stop steer it through flags under the mutex, while the read and the
 * callback run outside it.
 */
#include "net/httpserve/gone_watch.h"

#include <array>
#include <utility>

namespace halvern::httpserve {

// Stop ends a pending read first; otherwise the task could not see closing_ and Join would hang.
GoneWatch::~GoneWatch() {
  (void)Stop();
  {
    MutexLock l(mu_);
    closing_ = true;
  }
  cv_.SignalAll();
  task_.Join();
}

void GoneWatch::Start(CancelFunc on_gone) {
  bool first = false;
  {
    MutexLock l(mu_);
    if (started_) return;
    started_ = true;
    armed_ = true;
    on_gone_ = std::move(on_gone);
    got_.clear();
    first = !task_.Joinable();
  }
  if (first) {
    Result<Task> t = TryGo("http-gone", [this] { Run(); });
    if (!t.ok()) {
      // The request is still served; it just does not end early when its
      // client leaves. The next request tries again.
      MutexLock l(mu_);
      armed_ = false;
      return;
    }
    task_ = std::move(*t);
  }
  cv_.SignalAll();
}

void GoneWatch::Run() {
  std::array<uint8_t, 4096> buf;
  for (;;) {
    CancelFunc on_gone;
    {
      MutexLock l(mu_);
      while (!closing_ && !(armed_ && !reading_ && !stopping_)) cv_.Wait(mu_);
      if (closing_) return;
      reading_ = true;
      on_gone = on_gone_;
    }
    Result<size_t> n = conn_->Read(buf);
    bool timed_out_by_stop = false;
    {
      MutexLock l(mu_);
      if (n.ok()) got_.assign(reinterpret_cast<const char*>(buf.data()), *n);
      // Only a timeout during Stop is its own doing; other errors, EOF included, mean the client
      // left.
      timed_out_by_stop = !n.ok() && stopping_ && Is(n.error(), netio::ErrTimeout());
    }
    // reading_ is still true here, so Stop waits for the callback, which therefore must not call
    // Stop itself.
    if (!n.ok() && !timed_out_by_stop) on_gone();
    {
      MutexLock l(mu_);
      // One read per request: after it, the watch waits for the next Start.
      reading_ = false;
      armed_ = false;
    }
    cv_.SignalAll();
  }
}

std::string GoneWatch::Stop() {
  bool woke = false;
  {
    MutexLock l(mu_);
    started_ = false;
    if (!armed_) return std::exchange(got_, {});
    stopping_ = true;
    if (reading_) {
      woke = true;
    } else {
      // The task has not entered the read, and disarming keeps it out.
      armed_ = false;
    }
  }
  if (woke) {
    (void)conn_->SetReadDeadline(Time::Unix(1, 0));
    {
      MutexLock l(mu_);
      while (reading_) cv_.Wait(mu_);
    }
    (void)conn_->SetReadDeadline(Time());
  }
  MutexLock l(mu_);
  stopping_ = false;
  on_gone_ = nullptr;
  return std::exchange(got_, {});
}

}  // namespace halvern::httpserve
