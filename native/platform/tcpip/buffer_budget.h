// File: platform/tcpip/buffer_budget.h
//
// `BufferBudget`: the bytes of send and receive buffer that all TCP
// connections of a stack may claim together. A connection's buffer sizes
// are its claims (their storage is allocated lazily up to them): a claim
// beyond a connection's starting size is granted only while the total stays
// within the limit, so thousands of busy connections share the budget
// instead of each growing to the size a lone bulk transfer would take.
#pragma once

#include <atomic>
#include <cstddef>

namespace halvern::tcpip {

class BufferBudget {
 public:
  explicit BufferBudget(size_t limit) : limit_(limit) {}
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  // Claims n more bytes if the total stays within the limit.
  bool TryClaim(size_t n) {
    size_t cur = claimed_.load(std::memory_order_relaxed);
    do {
      if (cur + n > limit_) return false;
    } while (!claimed_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  // Claims n more bytes whatever the total: what a connection needs to make
  // progress at all, or a size its user set.
  void Claim(size_t n) { claimed_.fetch_add(n, std::memory_order_relaxed); }
  void Return(size_t n) { claimed_.fetch_sub(n, std::memory_order_relaxed); }

  size_t claimed() const { return claimed_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> claimed_{0};
};

}  // namespace halvern::tcpip
