#include "util/tasks/tracker.h"

#include <utility>

namespace halvern::tasks {

void Tracker::Start(std::function<void()> fn) {
  started_.fetch_add(1);
  running_.fetch_add(1);
  tasks_.Go("tracked", [this, fn = std::move(fn)] {
    struct Decr {
      Tracker* t;
      ~Decr() { t->decr(); }
    } on_end{this};
    fn();
  });
}

void Tracker::decr() {
  running_.fetch_sub(1);
  MutexLock lock(mu_);
  if (!onDone_) return;
  // Each callback in a task of its own, so one that (un)registers callbacks
  // waits for mu_ there instead of deadlocking here.
  for (const auto& [handle, cb] : *onDone_) tasks_.Go("tracker-done", cb);
}

std::function<void()> Tracker::AddDoneCallback(std::function<void()> cb) {
  auto handle = std::make_shared<const char>(0);
  MutexLock lock(mu_);
  if (!onDone_) onDone_.emplace();
  onDone_->emplace(handle.get(), std::move(cb));
  return [this, handle] {
    MutexLock lock(mu_);
    if (onDone_) onDone_->erase(handle.get());
  };
}

}  // namespace halvern::tasks
