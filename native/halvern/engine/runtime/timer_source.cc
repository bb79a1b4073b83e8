#include "runtime/timer_source.h"

#include "runtime/timer_service.h"

namespace halvern {
namespace {

class SystemTimers final : public TimerSource {
 public:
  Time Now() override { return Time::Now(); }
  std::function<bool()> Schedule(Duration d, std::function<void()> fn) override {
    const TimerId id = ScheduleTimer(std::chrono::steady_clock::now() + d, std::move(fn));
    return [id] { return CancelTimer(id); };
  }
};

}  // namespace

std::shared_ptr<TimerSource> SystemTimerSource() {
  static const auto* source = new std::shared_ptr<TimerSource>(std::make_shared<SystemTimers>());
  return *source;
}

}  // namespace halvern
