// File: halvern/bridge/deskstream_pace.h
//
// The two pacers of a host session's video, as token buckets in bytes that
// are stepped with the current time and answer how long to sleep; the
// caller sleeps on the bridge clock (deskSleep). Each belongs to the one
// sender task of its session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/time.h"
#include "qvtime/clock.h"

namespace halvern::bridge {

// The rate used when none is known (bit/s).
inline constexpr int64_t kDeskFallbackRateBps = 540'000;
// What one batch of eight full packets counts as.
inline constexpr size_t kDeskPaceBatchBytes = 9'280;
inline constexpr size_t kDeskPaceBatchPackets = 8;

// Paces the batches of a frame on a datagram transport: six times the rate
// with a small burst on a confirmed direct path, else 1.25 times the rate
// with a quarter second's burst (at least 64 KiB).
struct deskUDPPacer {
  double credit = 0;
  Time last;  // zero: the next batch starts with a full bucket

  // The sleep (at most 20 ms) before `bytes` may leave; the state is as
  // after that sleep.
  Duration step(Time now, size_t bytes, int64_t rate_bps, bool direct_confirmed);
  void reset() { *this = deskUDPPacer(); }
};

// Paces whole frames above 9,280 bytes on the TCP transport with a bucket of
// 250 ms at the rate (at least 128 KiB).
struct deskTCPPacer {
  double credit = 0;
  Time last;

  // The sleep (at most 100 ms) before `bytes` may be written.
  Duration step(Time now, size_t bytes, int64_t rate_bps);
};

// Paces a session's resends at the resend rate, batches of eight packets
// (9,280 bytes) at rate / 0.8, across lists: a list of eight or fewer, or
// the first batch of a list, leaves at once only while the previous lists
// are paid for. Else lists that follow each other, each free to start with
// a burst, would send at whatever rate the viewer asks.
struct deskResendPacer {
  double credit = 0;
  Time last;  // zero: the next batch starts with a full bucket of one batch

  // The sleep before a batch of `bytes` may leave; the state is as after it.
  Duration step(Time now, size_t bytes, int64_t rate_bps);
};

// The time to pace one batch of a frame at the resend or send budget:
// 74,240 bits at rate / 0.8.
Duration deskBatchTime(int64_t rate_bps);

// Returns at the wall-clock deadline: on the system clock a precise
// absolute-time sleep, on another clock one of its timers.
void sleepUntilDeadline(qvtime::Clock& clock, Time deadline);
inline void deskSleep(qvtime::Clock& clock, Duration d) {
  if (d > Duration::zero()) sleepUntilDeadline(clock, clock.Now().Add(d));
}

}  // namespace halvern::bridge
