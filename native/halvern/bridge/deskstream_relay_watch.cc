#include "halvern/bridge/deskstream_relay_watch.h"

#include <utility>

#include "halvern/bridge/deskstream_probe.h"

namespace halvern::bridge {
namespace {

constexpr Duration kSuspectAfter = 7 * kSecond;
constexpr Duration kDeadAfter = 15 * kSecond;
constexpr Duration kReregisterSpacing = 10 * kSecond;
constexpr Duration kRedialSpacing = 30 * kSecond;
constexpr Duration kTCPAfter = 45 * kSecond;
constexpr Duration kSendStall = 3 * kSecond;
constexpr Duration kDataGrace = 4 * kSecond;
constexpr Duration kDataGap = 2 * kSecond;

}  // namespace

deskRelaySeverity deskRelaySeverityOf(Duration age) {
  if (age > kDeadAfter) return deskRelaySeverity::dead;
  if (age > kSuspectAfter) return deskRelaySeverity::suspect;
  return deskRelaySeverity::healthy;
}

deskRelayAction deskRelayWatchState::step(Time now, deskRelaySeverity severity) {
  if (severity == deskRelaySeverity::healthy) {
    stage = 0;
    since = Time();
    return deskRelayAction::none;
  }
  if (since.IsZero()) since = now;
  switch (stage) {
    case 0:
      if (lastReregister.IsZero() || now.Sub(lastReregister) >= kReregisterSpacing) {
        stage = 1;
        lastReregister = now;
        return deskRelayAction::reregister;
      }
      [[fallthrough]];
    case 1:
      if (severity != deskRelaySeverity::dead) return deskRelayAction::none;
      if (lastRedial.IsZero() || now.Sub(lastRedial) >= kRedialSpacing) {
        stage = 2;
        lastRedial = now;
        return deskRelayAction::redial;
      }
      return deskRelayAction::none;
    case 2:
      if (now.Sub(since) >= kTCPAfter) {
        stage = 3;
        return deskRelayAction::tcp;
      }
      return deskRelayAction::none;
    default:
      return deskRelayAction::none;
  }
}

deskRelaySeverity deskRelaySendStall::observe(Time now, bool queued, uint64_t bytesSent, deskRelaySeverity sev) {
  if (queued && bytesSent == lastSent) {
    if (since.IsZero()) since = now;
    if (now.Sub(since) >= kSendStall) sev = deskRelaySeverity::dead;
  } else {
    since = Time();
  }
  lastSent = bytesSent;
  return sev;
}

deskRelaySeverity deskRelayDataGap::observe(Time now, uint64_t bytesRecv, deskRelaySeverity sev) {
  if (bytesRecv != lastRecv) {
    lastRecv = bytesRecv;
    graceUntil = now.Add(kDataGrace);
    stallSince = Time();
  } else if (now.Before(graceUntil)) {
    if (stallSince.IsZero()) {
      stallSince = now;
    } else if (now.Sub(stallSince) >= kDataGap && sev == deskRelaySeverity::healthy) {
      sev = deskRelaySeverity::suspect;
    }
  } else {
    stallSince = Time();
  }
  return sev;
}

// ---- the engine's relay connections ----

namespace {
constexpr Duration kZuzuBreakSpacing = 90 * kSecond;
}  // namespace

deskZuzuAction deskZuzuFailoverState::noteFailure(Time now) {
  MutexLock l(mu_);
  if (badSince_.IsZero()) badSince_ = now;
  const Duration elapsed = now.Sub(badSince_);
  if (stage_ == 0 && elapsed >= kDeskZuzuBreakAfter &&
      (lastBreak_.IsZero() || now.Sub(lastBreak_) >= kZuzuBreakSpacing)) {
    stage_ = 1;
    lastBreak_ = now;
    return deskZuzuAction::breakConns;
  }
  if (stage_ == 1 && elapsed >= kDeskZuzuFailoverAfter) {
    stage_ = 2;
    return deskZuzuAction::failover;
  }
  return deskZuzuAction::none;
}

void deskZuzuFailoverState::noteSuccess() {
  MutexLock l(mu_);
  badSince_ = Time();
  stage_ = 0;
}

}  // namespace halvern::bridge
