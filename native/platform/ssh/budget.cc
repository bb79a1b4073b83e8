/*
 * Counts what peers make the process hold in a chain of budgets, with atomic counters, so charging
 * takes no lock. A charge starts at the lowest budget and climbs; when one above refuses, those
 * below give their share back. Lookups by source do take a lock, and connections of one source get
 * the same budget while any of them lives.
 */
#include "platform/ssh/budget.h"

#include "platform/ssh/wire.h"

namespace halvern::ssh {

const Error& ErrOverBudget() {
  static const Error& e = *new Error(Error::New("ssh: the server holds too much for this peer"));
  return e;
}

bool Budget::TryCharge(size_t n) {
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Held stays within the limit, so this subtraction cannot wrap, whereas held + n could. With a
    // limit of 100 and 90 held, 10 fits and 11 is refused.
    if (n > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  if (parent_ && !parent_->TryCharge(n)) {
    held_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void Budget::Release(size_t n) {
  if (n == 0) return;
  held_.fetch_sub(n, std::memory_order_relaxed);
  if (parent_) parent_->Release(n);
}

const std::shared_ptr<Budget>& ProcessByteBudget() {
  static const auto& budget = *new std::shared_ptr<Budget>(std::make_shared<Budget>(kMaxProcessHeld));
  return budget;
}

std::shared_ptr<Budget> KeyedBudgets::For(const std::string& key) {
  MutexLock l(mu_);
  // The map has only weak pointers, so entries of departed sources are swept here, or it would
  // grow with each new key.
  std::erase_if(budgets_, [](const auto& e) { return e.second.expired(); });
  std::weak_ptr<Budget>& slot = budgets_[key];
  std::shared_ptr<Budget> budget = slot.lock();
  if (!budget) {
    budget = std::make_shared<Budget>(limit_, parent_);
    slot = budget;
  }
  return budget;
}

std::shared_ptr<Budget> SourceByteBudget(const std::string& source) {
  static auto& sources = *new KeyedBudgets(kMaxSourceHeld, ProcessByteBudget());
  return sources.For(source);
}

std::shared_ptr<Budget> NewConnectionBudget(std::shared_ptr<Budget> source) {
  return std::make_shared<Budget>(kMaxConnectionHeld, std::move(source));
}

}  // namespace halvern::ssh
