// File: platform/sftp/handle_budget.h
//
// How many files and folders SFTP sessions may hold open together: the
// sessions of one connection share a budget below the process's, which
// keeps well under the descriptor limit so that the rest of the program can
// still open files (ssh::Budget counts them). A `HandleLease` holds one
// handle and gives it back when it goes.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "platform/ssh/budget.h"

namespace halvern::sftp {

// The budget of every SFTP session in the process: half the soft
// descriptor limit as it is when first asked for.
const std::shared_ptr<ssh::Budget>& ProcessHandleBudget();
// A budget of `limit` handles below `parent` (the process's when none):
// one node's, or one connection's below its node's.
std::shared_ptr<ssh::Budget> NewHandleBudget(size_t limit, std::shared_ptr<ssh::Budget> parent = nullptr);

class HandleLease {
 public:
  HandleLease() = default;
  explicit HandleLease(std::shared_ptr<ssh::Budget> budget) : budget_(std::move(budget)) {}
  HandleLease(HandleLease&& o) noexcept = default;
  HandleLease& operator=(HandleLease&& o) noexcept {
    if (this != &o) {
      Release();
      budget_ = std::move(o.budget_);
    }
    return *this;
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  ~HandleLease() { Release(); }

 private:
  void Release() {
    if (budget_) budget_->Release(1);
    budget_.reset();
  }

  std::shared_ptr<ssh::Budget> budget_;
};

}  // namespace halvern::sftp
