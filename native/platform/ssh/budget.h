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
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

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

// Shared by every SSH server of the process (kMaxProcessHeld).
const std::shared_ptr<Budget>& ProcessByteBudget();

// The budget of the connections of `source` (kMaxSourceHeld), below the
// process's: one for every server of the process while any connection of
// the source holds it.
std::shared_ptr<Budget> SourceByteBudget(const std::string& source);

// A connection's budget below its source's (kMaxConnectionHeld).
std::shared_ptr<Budget> NewConnectionBudget(std::shared_ptr<Budget> source);

}  // namespace halvern::ssh
