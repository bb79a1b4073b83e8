#include "runtime/timer_service.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/check.h"

namespace halvern {
namespace {

class TimerService {
 public:
  TimerService() {
    try {
      std::thread([this] { Run(); }).detach();
    } catch (const std::system_error& e) {
      Fatal(std::string("cannot start the timer task: ") + e.what() + "; the process cannot go on without it");
    }
  }

  TimerId Schedule(MonoTime when, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    const TimerId id = ++next_id_;
    auto it = queue_.emplace(std::make_pair(when, id), std::move(fn)).first;
    index_.emplace(id, it);
    if (it == queue_.begin()) cv_.notify_one();
    return id;
  }

  bool Cancel(TimerId id) {
    // Destroyed after the lock is released: its captures may arm or cancel
    // timers from their destructors.
    std::function<void()> fn;
    std::lock_guard<std::mutex> lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    fn = std::move(it->second->second);
    queue_.erase(it->second);
    index_.erase(it);
    return true;
  }

 private:
  using Queue = std::map<std::pair<MonoTime, TimerId>, std::function<void()>>;

  void Run() {
    pthread_setname_np(pthread_self(), "timers");
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      // A copy: the entry may be cancelled (and freed) while we wait.
      const MonoTime due = it->first.first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      index_.erase(it->first.second);
      queue_.erase(it);
      lk.unlock();
      fn();
      fn = nullptr;  // its captures may arm or cancel timers when destroyed
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Queue queue_;
  std::unordered_map<TimerId, Queue::iterator> index_;
  TimerId next_id_ = 0;
};

// Never destroyed: timers may be cancelled from static destructors.
TimerService& Service() {
  static TimerService* s = new TimerService();
  return *s;
}

}  // namespace

TimerId ScheduleTimer(MonoTime when, std::function<void()> fn) { return Service().Schedule(when, std::move(fn)); }

bool CancelTimer(TimerId id) { return Service().Cancel(id); }

}  // namespace halvern
