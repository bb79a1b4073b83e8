// File: platform/ssh/budget.h
//
// `ByteBudget`: the bytes a peer has made a server hold for it beside the
// sessions that run (environment pairs and pty requests before a session
// starts, channel data not yet read, messages held during a re-key),
// counted against a limit and against the limit of each budget above it: a
// channel's against its connection's, a connection's against the process's.
// A charge that any of them cannot take is refused whole; what is refused is
// never queued.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "base/error.h"

namespace halvern::ssh {

// "ssh: the server holds too much for this peer"
const Error& ErrOverBudget();

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit, std::shared_ptr<ByteBudget> parent = nullptr)
      : limit_(limit), parent_(std::move(parent)) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Charges n bytes here and above, or nothing and false.
  bool TryCharge(size_t n);
  // Gives back n bytes charged before.
  void Release(size_t n);

  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  const std::shared_ptr<ByteBudget> parent_;
  std::atomic<size_t> held_{0};
};

// Shared by every SSH server of the process (kMaxProcessHeld).
const std::shared_ptr<ByteBudget>& ProcessByteBudget();

// A connection's budget below the process's (kMaxConnectionHeld).
std::shared_ptr<ByteBudget> NewConnectionBudget();

}  // namespace halvern::ssh
