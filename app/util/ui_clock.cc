#include "app/util/ui_clock.h"

#include <QTimer>

namespace velmora::util {

std::chrono::milliseconds QtUiClock::Now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

UiClock::TimerId QtUiClock::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  const TimerId id = next_id_++;
  auto* timer = new QTimer(&timers_);
  timer->setSingleShot(true);
  // A coarse timer may fire up to 5% early, and code that checks whether
  // `delay` has passed when it runs would find it has not.
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, fn = std::move(fn)] {
    running_.erase(id);
    timer->deleteLater();
    fn();
  });
  running_.emplace(id, timer);
  timer->start(delay);
  return id;
}

void QtUiClock::Cancel(TimerId id) {
  const auto it = running_.find(id);
  if (it == running_.end()) return;
  delete it->second;
  running_.erase(it);
}

}  // namespace velmora::util
