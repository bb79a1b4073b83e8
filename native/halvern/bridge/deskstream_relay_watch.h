// File: halvern/bridge/deskstream_relay_watch.h
//
// Watching a live relay connection. Both ends look once a second and, on a
// bad spell, escalate in three steps: re-register on the same socket,
// redial a new socket, move the video to TCP on the mesh. The host's watch
// is in deskstream_host_relay_watch.h, the viewer's in
// deskstream_relay_viewer.h; this file holds the rules both follow.
#pragma once

#include <cstdint>

#include "base/time.h"

namespace halvern::bridge {

// How bad one observation is: 0 healthy, 1 suspect, 2 dead.
enum class deskRelaySeverity : int { healthy = 0, suspect = 1, dead = 2 };
// From the pong age: above 15 s dead, above 7 s suspect.
deskRelaySeverity deskRelaySeverityOf(Duration pongAge);

// A duration rounded to a multiple of unit, for log lines.
inline Duration deskRoundDuration(Duration d, Duration unit) { return (d + unit / 2) / unit * unit; }

enum class deskRelayAction : int { none = 0, reregister = 1, redial = 2, tcp = 3 };

// The escalation of one watching task. Within a bad spell the path is
// re-registered at most once (and not within 10 s of the last), redialed
// only when dead and at most once per 30 s, and moved to TCP only after a
// redial and 45 s into the spell. A healthy observation ends the spell but
// keeps the times of the last re-register and redial.
struct deskRelayWatchState {
  int stage = 0;  // 0 watching, 1 re-registered, 2 redialed, 3 fell back
  Time since;     // the bad spell's start; zero while healthy
  Time lastReregister, lastRedial;

  deskRelayAction step(Time now, deskRelaySeverity severity);
};

// The host's send stall: frames queued while no bytes leave the relay
// connection for 3 s make the path dead even while pongs arrive.
struct deskRelaySendStall {
  uint64_t lastSent = 0;
  Time since;  // the stall's start; zero while bytes leave or nothing waits

  // One look at now; the severity the pong age gave, raised by a stall.
  deskRelaySeverity observe(Time now, bool queued, uint64_t bytesSent, deskRelaySeverity sev);
};

// The viewer's data gap: a stream that was flowing and stops for 2 s is
// suspect (once the pongs say healthy); 4 s after the last bytes only the
// pong age counts again.
struct deskRelayDataGap {
  uint64_t lastRecv = 0;
  Time graceUntil, stallSince;

  // One look at now; the severity the pong age gave, raised by a gap.
  deskRelaySeverity observe(Time now, uint64_t bytesRecv, deskRelaySeverity sev);
};

}  // namespace halvern::bridge
