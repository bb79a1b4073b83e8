// File: halvern/bridge/desktest/pump.h
//
// `Pump`: one direction of a fake link between two mesh nodes. Datagrams can
// be lost, duplicated or held back behind the next one; every item waits out
// the delay (with jitter) and a token bucket; a cut drops datagrams and holds
// stream bytes until it lifts. One task per pump delivers what falls due on
// the pump's clock, so a fake clock makes every figure exact. Settings can
// change at any time and apply to items handed in afterwards (a cut, and its
// end, also to those waiting). Random choices come from the seed alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "base/mutex.h"
#include "base/time.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::desktest {

struct PumpSettings {
  double loss = 0;       // share of datagrams dropped, 0..1
  double duplicate = 0;  // share of datagrams delivered twice
  double reorder = 0;    // share of datagrams delivered after the next one
  Duration delay{};
  Duration jitter{};        // a uniform extra in [0, jitter)
  int64_t rate_bps = 0;     // token-bucket fill in bits per second; 0: no limit
  int64_t burst_bytes = 0;  // bucket depth; 0: 16 KiB
  bool cut = false;         // datagrams dropped, stream bytes held
};

struct PumpCounts {
  int64_t datagrams = 0;  // handed in
  int64_t delivered = 0;  // datagram deliveries, duplicates included
  int64_t lost = 0;       // dropped by loss or by a cut
  int64_t duplicated = 0;
  int64_t reordered = 0;
  int64_t stream_bytes = 0;  // released to readers
};

class Pump {
 public:
  // A datagram held back for reordering waits at most this long for the next.
  static constexpr Duration kReorderHold = std::chrono::milliseconds(20);

  Pump(std::shared_ptr<qvtime::Clock> clock, uint64_t seed);
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  void Set(const PumpSettings& s) HV_EXCLUDES(mu_);
  PumpSettings Settings() HV_EXCLUDES(mu_);
  PumpCounts Counts() HV_EXCLUDES(mu_);

  // One datagram of `size` bytes: `deliver` runs on the pump's task when it
  // arrives (twice for a duplicate, never when it is lost).
  void SendDatagram(size_t size, std::function<void()> deliver) HV_EXCLUDES(mu_);
  // `size` stream bytes: `release` runs on the pump's task when the reader
  // may have them. Stream items are released in the order they came.
  void SendStream(size_t size, std::function<void()> release) HV_EXCLUDES(mu_);

 private:
  struct Item {
    std::function<void()> fn;
    bool stream = false;
    size_t size = 0;
  };
  using Key = std::pair<int64_t, uint64_t>;  // (due in Unix nanoseconds, arrival)

  bool Chance(double p) HV_REQUIRES(mu_);
  // Times are Unix nanoseconds of the pump's clock.
  // When `size` bytes handed in at `now` leave the token bucket.
  int64_t Depart(int64_t now, size_t size) HV_REQUIRES(mu_);
  int64_t Arrive(int64_t depart) HV_REQUIRES(mu_);
  Key Queue(int64_t due, Item item) HV_REQUIRES(mu_);
  void Wake();
  void Run() HV_EXCLUDES(mu_);

  const std::shared_ptr<qvtime::Clock> clock_;
  Mutex mu_;
  PumpSettings settings_ HV_GUARDED_BY(mu_);
  PumpCounts counts_ HV_GUARDED_BY(mu_);
  std::mt19937_64 rng_ HV_GUARDED_BY(mu_);
  std::map<Key, Item> queue_ HV_GUARDED_BY(mu_);
  uint64_t seq_ HV_GUARDED_BY(mu_) = 0;
  // The datagram held back for reordering, waiting in queue_ until the next.
  std::optional<Key> held_ HV_GUARDED_BY(mu_);
  double tokens_ HV_GUARDED_BY(mu_) = -1;  // negative: a full bucket
  int64_t tokens_at_ HV_GUARDED_BY(mu_) = 0;
  int64_t last_stream_due_ HV_GUARDED_BY(mu_) = 0;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  Chan<Unit> wake_{1};
  Task task_;
};

}  // namespace halvern::desktest
