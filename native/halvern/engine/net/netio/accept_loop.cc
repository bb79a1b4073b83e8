/*
 * Decides between accepts whether a server's loop goes on and whether it keeps a new connection.
 * Retry ends the loop on a closed listener and otherwise sleeps; Admit resets the back-off and
 * checks the descriptor budget. Failures and refusals have separate counters, so logging one does
 * not silence the other.
 */
#include "net/netio/accept_loop.h"

#include <algorithm>
#include <thread>

#include "base/sprintf.h"
#include "net/netio/conn.h"
#include "net/netio/open_file_limit.h"

namespace halvern::netio {

AcceptBackoff::AcceptBackoff(std::string name, LogLine log, std::function<Time()> now,
                             std::function<void(Duration)> sleep)
    : name_(std::move(name)),
      log_(std::move(log)),
      now_(now ? std::move(now) : std::function<Time()>(&Time::Now)),
      sleep_(sleep ? std::move(sleep) : std::function<void(Duration)>([](Duration d) { std::this_thread::sleep_for(d); })) {}

bool AcceptBackoff::Count(Counter& c) {
  c.total++;
  c.unlogged++;
  const Time now = now_();
  if (c.logged && now.Sub(c.last_logged) < kLogEvery) return false;
  c.logged = true;
  c.last_logged = now;
  return true;
}

bool AcceptBackoff::Retry(const Error& err) {
  if (Is(err, ErrClosed())) return false;
  // Doubling gives 5, 10, 20 and so on to 640 ms; the next step, 1280, is capped at 1000.
  delay_ = delay_ == Duration{0} ? kFirstDelay : std::min(delay_ * 2, kMaxDelay);
  // Count comes first in the condition so that events are counted even without a log function.
  if (Count(failures_) && log_) {
    log_(Sprintf("%s: accept failed: %v; retrying (%d failures since the last report, %d in all)", name_, err,
                 failures_.unlogged, failures_.total));
    failures_.unlogged = 0;
  }
  sleep_(delay_);
  return true;
}

bool AcceptBackoff::Admit() {
  // Accept itself worked, so the back-off starts over even if the connection is then refused.
  delay_ = Duration{0};
  const size_t open = OpenFds();
  const size_t budget = ConnectionBudget();
  if (open <= budget) return true;
  if (Count(refusals_) && log_) {
    log_(Sprintf("%s: refusing connections: %d sockets open, at most %d for the open-file limit (%d refused since "
                 "the last report, %d in all)",
                 name_, open, budget, refusals_.unlogged, refusals_.total));
    refusals_.unlogged = 0;
  }
  return false;
}

}  // namespace halvern::netio
