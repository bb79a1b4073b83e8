// File: net/dnscache/fake_system_test_util.h
//
// A netio::SystemResolver for tests: per-host answers, a call count, the time
// limit each call was given, and an optional gate that holds lookups until
// the test opens it (or their context ends).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "net/netio/system_resolver.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"

namespace halvern::dnscache {

class FakeSystem final : public netio::SystemResolver {
 public:
  explicit FakeSystem(std::shared_ptr<qvtime::Clock> clock) : clock_(std::move(clock)) {}

  void Answer(const std::string& host, Result<std::vector<netip::Addr>> r) {
    MutexLock lk(mu_);
    answers_[host] = std::move(r);
  }
  // Holds every later lookup until OpenGate.
  void CloseGate() {
    MutexLock lk(mu_);
    gate_ = DoneChan(0);
  }
  void OpenGate() {
    MutexLock lk(mu_);
    gate_.Close();
  }

  int Calls() const { return calls_.load(); }
  // Reports each call's host as it starts.
  Chan<std::string> started{64};
  // The time limit of the latest call.
  Duration LastLimit() {
    MutexLock lk(mu_);
    return last_limit_;
  }

  Result<std::vector<netip::Addr>> LookupNetIP(const Context& ctx, const std::string& host) override {
    calls_++;
    DoneChan gate;
    Result<std::vector<netip::Addr>> r = Error::New("lookup " + host + ": no such host");
    {
      MutexLock lk(mu_);
      if (auto d = ctx.Deadline()) last_limit_ = d->Sub(clock_->Now());
      gate = gate_;
      if (auto it = answers_.find(host); it != answers_.end()) r = it->second;
    }
    started.TrySend(host);
    if (gate && Select(Recv(gate), Recv(ctx.Done())) == 1) return ctx.Err();
    return r;
  }

 private:
  std::shared_ptr<qvtime::Clock> clock_;
  std::atomic<int> calls_{0};
  Mutex mu_;
  std::map<std::string, Result<std::vector<netip::Addr>>> answers_ HV_GUARDED_BY(mu_);
  DoneChan gate_ HV_GUARDED_BY(mu_);
  Duration last_limit_ HV_GUARDED_BY(mu_){0};
};

}  // namespace halvern::dnscache
