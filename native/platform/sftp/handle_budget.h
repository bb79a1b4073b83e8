// File: platform/sftp/handle_budget.h
//
// `HandleBudget`: how many files and folders a group of SFTP sessions may
// hold open together, such as the sessions of one SSH connection, or every
// session of the process, whose budget keeps well under the descriptor
// limit so that the rest of the program can still open files. A
// `HandleLease` holds one handle of up to two budgets and gives it back when
// it goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace halvern::sftp {

class HandleBudget {
 public:
  explicit HandleBudget(size_t limit) : limit_(limit) {}
  HandleBudget(const HandleBudget&) = delete;
  HandleBudget& operator=(const HandleBudget&) = delete;

  // Takes one handle, or false when the budget is spent.
  bool TryTake();
  void Give() { held_.fetch_sub(1, std::memory_order_relaxed); }

  size_t limit() const { return limit_; }
  size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

// The budget of every SFTP session in the process: half the soft
// descriptor limit as it is when first asked for.
HandleBudget& ProcessHandleBudget();

class HandleLease {
 public:
  HandleLease() = default;
  HandleLease(std::shared_ptr<HandleBudget> conn, HandleBudget* process)
      : conn_(std::move(conn)), process_(process) {}
  HandleLease(HandleLease&& o) noexcept : conn_(std::move(o.conn_)), process_(std::exchange(o.process_, nullptr)) {}
  HandleLease& operator=(HandleLease&& o) noexcept {
    if (this != &o) {
      Release();
      conn_ = std::move(o.conn_);
      process_ = std::exchange(o.process_, nullptr);
    }
    return *this;
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  ~HandleLease() { Release(); }

 private:
  void Release();

  std::shared_ptr<HandleBudget> conn_;
  HandleBudget* process_ = nullptr;
};

}  // namespace halvern::sftp
