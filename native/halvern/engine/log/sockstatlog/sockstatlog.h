// File: log/sockstatlog/sockstatlog.h
//
// `Logger`: writes socket-traffic samples as JSON lines into a log stream of
// its own (its uploader and disk buffer). While enabled, two tasks run: a
// poller that takes samples every 100 ms and a writer that every 10 seconds
// writes the samples waiting in the queue. This system collects no
// per-socket statistics, so the poller produces nothing.
//
// All methods may be called from any task. Enabling and disabling switch by
// compare-and-swap, so concurrent calls start at most one pair of tasks per
// switch-on; disabling waits for the tasks to end.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "log/sockstatlog/event.h"
#include "logtail/filch/filch.h"
#include "logtail/http.h"
#include "logtail/logger.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "types/logger/logger.h"

namespace halvern::sockstatlog {

inline constexpr size_t kEventQueueSize = 110;

struct Parts {
  logger::Logf logf;
  std::unique_ptr<logtail::Logger> logger;         // none: nothing is written
  std::shared_ptr<filch::Filch> filch;             // the stream's disk buffer, or none
  std::shared_ptr<logtail::RoundTripper> tr;       // the uploader's transport, or none
  std::shared_ptr<qvtime::Clock> clock;            // none: the system clock
};

class Logger {
 public:
  explicit Logger(Parts parts);
  // Stops the tasks.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLoggingEnabled(bool on);
  // The uploader's Write; fails without one.
  Result<size_t> Write(std::string_view b);
  // The public form of the uploader's private ID; empty without uploader.
  std::string LogID() const;
  // Wakes the uploader.
  void Flush();
  // Stops the tasks, closes the disk buffer and shuts the uploader down
  // (ctx bounds its last upload).
  void Shutdown(const Context& ctx);

  // Queues an event for the writer, as a statistics source would.
  bool Enqueue(Event e);

 private:
  void Poll(const Context& ctx);
  // Runs without mu_: disabling waits for it under mu_.
  void WriteEvents(const Context& ctx, const Chan<Event>& ch);
  void StopTasksLocked() HV_REQUIRES(mu_);

  const logger::Logf logf_;
  const std::unique_ptr<logtail::Logger> logger_;
  const std::shared_ptr<filch::Filch> filch_;
  const std::shared_ptr<logtail::RoundTripper> tr_;
  const std::shared_ptr<qvtime::Clock> clock_;
  std::atomic<bool> enabled_{false};
  Mutex mu_;
  Chan<Event> event_ch_ HV_GUARDED_BY(mu_);
  CancelFunc cancel_ HV_GUARDED_BY(mu_);
  Task poller_ HV_GUARDED_BY(mu_);
  Task writer_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::sockstatlog
