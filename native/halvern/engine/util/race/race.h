// File: util/race/race.h
//
// `Race<T>` runs two ways of getting the same result: the first attempt at
// once, the second after a delay or as soon as the first fails, and returns
// the first success.
//
//   auto r = race::New<Bytes>(500 * kMillisecond, queryUDP, queryTCP);
//   Result<Bytes> resp = r.Start(ctx);
//
// `Start` may return while the losing attempt still runs: both attempts run
// on tasks of their own that hold shared ownership of the functions, and the
// context they get ends when `Start` returns, so a well-behaved attempt stops
// soon after. A race is started once.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::race {

template <typename T>
using Func = std::function<Result<T>(const Context&)>;

template <typename T>
class Race {
 public:
  // `clock` times the delay; nullptr means the system clock.
  Race(Duration d, Func<T> func1, Func<T> func2, std::shared_ptr<qvtime::Clock> clock = nullptr)
      : s_(std::make_shared<Shared>(Shared{std::move(func1), std::move(func2), d, std::move(clock)})) {}

  // Returns the first result without error, or the errors of both attempts
  // joined in the order they arrived. Blocks until one attempt succeeded or
  // both reported; the caller's context reaches the attempts, and a second
  // attempt that has not begun when it ends reports its error instead.
  Result<T> Start(const Context& ctx) {
    auto [derived, cancel] = WithCancel(ctx);
    const Context c = derived;
    // Room for both, so neither attempt ever waits to deliver.
    Chan<Outcome> results(2);
    DoneChan start_fallback(0);

    GoDetached("race-first", [s = s_, c, results] { results.Send(Outcome{kFirst, s->func1(c)}); });
    GoDetached("race-second", [s = s_, c, results, start_fallback] {
      if (!WaitForTurn(*s, c, start_fallback)) {
        results.Send(Outcome{kSecond, c.Err()});
        return;
      }
      results.Send(Outcome{kSecond, s->func2(c)});
    });

    std::vector<Error> errs;
    for (int i = 0; i < 2; i++) {
      Outcome o = results.Recv();
      if (o.res.ok()) {
        cancel();
        return std::move(o.res);
      }
      errs.push_back(o.res.error());
      if (o.ty == kFirst) start_fallback.Close();
    }
    cancel();
    return Error::Join(std::move(errs));
  }

 private:
  enum ResultType { kFirst, kSecond };
  struct Outcome {
    ResultType ty = kFirst;
    Result<T> res;
  };
  struct Shared {
    Func<T> func1;
    Func<T> func2;
    Duration d;
    std::shared_ptr<qvtime::Clock> clock;
  };

  // Waits for the delay or the first attempt's failure; false when the
  // context ended, which wins over a signal that came with it.
  static bool WaitForTurn(Shared& s, const Context& c, const DoneChan& start_fallback) {
    if (s.d <= Duration::zero()) return !c.IsDone();
    qvtime::DefaultClock clock(s.clock);
    qvtime::Timer timer = clock.NewTimer(s.d);
    Select(Recv(timer.C), Recv(start_fallback), Recv(c.Done()));
    timer.ctl->Stop();
    return !c.IsDone();
  }

  std::shared_ptr<Shared> s_;
};

template <typename T>
Race<T> New(Duration d, Func<T> func1, Func<T> func2, std::shared_ptr<qvtime::Clock> clock = nullptr) {
  return Race<T>(d, std::move(func1), std::move(func2), std::move(clock));
}

}  // namespace halvern::race
