// File: platform/ssh/budget.h
//
// `Budget`: an amount a peer may make a server hold, counted against a
// limit and against the limit of each budget above it: a channel's bytes
// against its connection's, a connection's against its source's (the node
// behind it), a source's against the process's. The SSH
// server counts bytes held beside the sessions that run (environment pairs
// and pty requests before a session starts, channel data not yet read,
// messages held during a re-key); the SFTP server counts open handles the
// same way. A charge that any of them cannot take is refused whole; what is
// refused is never queued.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"

namespace halvern::ssh {

// "ssh: the server holds too much for this peer"
const Error& ErrOverBudget();

class Budget {
 public:
  explicit Budget(size_t limit, std::shared_ptr<Budget> parent = nullptr)
      : limit_(limit), parent_(std::move(parent)) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Charges n here and above, or nothing and false.
  bool TryCharge(size_t n);
  // Gives back n charged before.
  void Release(size_t n);

  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }
  // The least limit of this budget and those above it: the most it could
  // ever hold.
  size_t least_limit() const { return parent_ ? std::min(limit_, parent_->least_limit()) : limit_; }

 private:
  const size_t limit_;
  const std::shared_ptr<Budget> parent_;
  std::atomic<size_t> held_{0};
};

// Budgets of one limit below one parent, one for each key (a source, such
// as a peer node) for as long as anything holds it: what the connections of
// one source share.
class KeyedBudgets {
 public:
  KeyedBudgets(size_t limit, std::shared_ptr<Budget> parent) : limit_(limit), parent_(std::move(parent)) {}
  KeyedBudgets(const KeyedBudgets&) = delete;
  KeyedBudgets& operator=(const KeyedBudgets&) = delete;

  std::shared_ptr<Budget> For(const std::string& key) HV_EXCLUDES(mu_);

 private:
  const size_t limit_;
  const std::shared_ptr<Budget> parent_;
  Mutex mu_;
  std::map<std::string, std::weak_ptr<Budget>, std::less<>> budgets_ HV_GUARDED_BY(mu_);
};

// Shared by every SSH server of the process (kMaxProcessHeld).
const std::shared_ptr<Budget>& ProcessByteBudget();

// The budget of the connections of `source` (kMaxSourceHeld), below the
// process's: one for every server of the process.
std::shared_ptr<Budget> SourceByteBudget(const std::string& source);

// A connection's budget below its source's (kMaxConnectionHeld).
std::shared_ptr<Budget> NewConnectionBudget(std::shared_ptr<Budget> source);

}  // namespace halvern::ssh
