// File: health/health.h
//
// The engine's health tracker. Engine parts report problems as `Warnable`
// conditions, healthy or unhealthy with arguments; the tracker remembers
// since when each problem exists, holds a problem back until it has lasted
// its `TimeToVisible`, hides a problem while a problem it depends on is
// present, and publishes every visible change as a `Change` event on the
// engine's bus (client "health.Tracker"). It also derives the built-in
// warnings (warnings.h) from facts the engine feeds it, and answers with a
// snapshot (`CurrentState`), texts, one combined error and a gauge.
//
//   static const health::Warnable* kStateDir = health::Register({.Code = "no-state-dir", ...});
//   health::Tracker t = health::NewTracker(bus);
//   t.SetUnhealthy(kStateDir, {{"error", err.Message()}});
//
// Registration. `Register` enters a Warnable in the process-wide table and
// aborts on a duplicate code, so it runs once per process (from a
// function-local static or package initialiser), never per engine.
// Warnables live for the whole process and are compared by address.
//
// A default-constructed `Tracker` is the absent tracker: every operation on
// it does nothing and answers zero values (in CI it also prints a warning
// with the call stack), except `SetMetricsRegistry`, which aborts.
//
// Locking. One tracker mutex serialises every operation and the timer
// functions. `Change` events are published with it held, so a subscriber
// must not call back into the tracker from the publishing task (a callback
// subscriber runs on its own task and is fine). The receive-function
// counters are atomics updated without the lock.
//
// Lifetime. Timers hold no ownership. When the tracker's bus client is
// closed (normally by closing the bus), a shutdown step stops every pending
// timer; after it nothing is re-armed and nothing more is published.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "net/httpapi/httpapi.h"
#include "qvtime/clock.h"
#include "types/opt/opt.h"

namespace halvern::eventbus {
class Bus;
}
namespace halvern::usermetric {
class Registry;
}

namespace halvern::health {

using WarnableCode = std::string;
using Severity = std::string;
using Subsystem = std::string;
using Arg = std::string;
// Argument name to text.
using Args = std::map<Arg, std::string>;

inline constexpr std::string_view kSeverityLow = "low";
inline constexpr std::string_view kSeverityMedium = "medium";
inline constexpr std::string_view kSeverityHigh = "high";

// Argument names.
inline constexpr std::string_view kArgError = "error";
inline constexpr std::string_view kArgLegacyError = "LegacyError";
inline constexpr std::string_view kArgCurrentVersion = "current-version";
inline constexpr std::string_view kArgAvailableVersion = "available-version";
inline constexpr std::string_view kArgZUZURegionID = "zuzu-region-id";
inline constexpr std::string_view kArgZUZURegionName = "zuzu-region-name";
inline constexpr std::string_view kArgDuration = "duration";
inline constexpr std::string_view kArgServerName = "server-name";
inline constexpr std::string_view kArgMagicsockFunctionName = "magicsock-function-name";
inline constexpr std::string_view kArgState = "State";

// Subsystems whose errors have a Warnable of their own.
inline constexpr std::string_view kSysRouter = "router";
inline constexpr std::string_view kSysDNS = "dns";
inline constexpr std::string_view kSysDNSManager = "dns-manager";
inline constexpr std::string_view kSysCorvnetLock = "corvnet-lock";

// The warning state of one unhealthy Warnable.
struct WarningState {
  Time BrokenSince;
  health::Args Args;
  // Same time and same arguments.
  bool Equal(const WarningState& o) const { return BrokenSince.Equal(o.BrokenSince) && Args == o.Args; }
};

// The definition of one condition.
struct Warnable {
  WarnableCode Code;
  std::string Title;
  // The user-facing message for the arguments.
  std::function<std::string(const health::Args&)> Text;
  std::string Severity;
  // Warnables whose presence explains this one.
  std::vector<const Warnable*> DependsOn;
  // Sent with map requests while this is unhealthy; empty for none.
  std::string MapDebugFlag;
  bool ImpactsConnectivity = false;
  // How long the condition must last before it is shown; 0 shows it at once.
  Duration TimeToVisible{0};

  // True for no state, a zero TimeToVisible, or a state that has lasted
  // TimeToVisible by now().
  bool IsVisible(const WarningState* ws, const std::function<Time()>& now) const;
};

// A text function that ignores its arguments.
std::function<std::string(const Args&)> StaticMessage(std::string text);

// Enters w in the process-wide table and returns the stored Warnable. A code
// registered before aborts with "health: a Warnable with code %q was already
// registered" (the four subsystem Warnables are registered from the start).
const Warnable* Register(Warnable w);

// The Warnable of a subsystem ("router", "dns", "dns-manager",
// "corvnet-lock"); any other aborts with "health: no Warnable for Subsystem
// %q".
const Warnable* SubsystemWarnable(std::string_view sys);

// Named debug pages (the DNS forwarder registers "dnsfwd"), replacing any
// earlier handler of the name.
void RegisterDebugHandler(const std::string& name, httpapi::Handler h);
// The handler, or an empty function.
httpapi::Handler DebugHandler(const std::string& name);

// One of the magic socket's three receive functions.
enum class ReceiveFunc : int { kReceiveIPv4 = 0, kReceiveIPv6 = 1, kReceiveZUZU = 2 };
// "ReceiveIPv4", "ReceiveIPv6", "ReceiveZUZU"; others "ReceiveFunc(%d)".
std::string String(ReceiveFunc f);

// Call counts of one receive function, for the 60-second self-check.
class ReceiveFuncStats {
 public:
  // At the start of each call.
  void Enter() {
    numCalls_.fetch_add(1, std::memory_order_relaxed);
    inCall_.store(true, std::memory_order_relaxed);
  }
  // At the end of each call.
  void Exit() { inCall_.store(false, std::memory_order_relaxed); }
  const std::string& Name() const { return name_; }

 private:
  friend class TrackerImpl;
  std::string name_;
  std::atomic<uint64_t> numCalls_{0};
  uint64_t prevNumCalls_ = 0;  // guarded by the tracker mutex
  std::atomic<bool> inCall_{false};
  bool missing_ = false;  // guarded by the tracker mutex
};

// ---- the report's records ----

struct UnhealthyStateAction {
  std::string URL;
  std::string Label;
  friend bool operator==(const UnhealthyStateAction&, const UnhealthyStateAction&) = default;
};

// The user-facing record of one current problem.
struct UnhealthyState {
  std::string WarnableCode;
  std::string Severity;
  std::string Title;
  std::string Text;
  std::optional<Time> BrokenSince;
  health::Args Args;
  std::vector<health::WarnableCode> DependsOn;
  bool ImpactsConnectivity = false;
  std::optional<UnhealthyStateAction> PrimaryAction;
  std::string ETag;
};

// Current problems by code; absent when there is nothing to report.
struct State {
  std::optional<std::map<WarnableCode, UnhealthyState>> Warnings;
};

// The bus event of every visible change.
struct Change {
  static constexpr std::string_view kTypeName = "health.Change";
  bool ControlHealthChanged = false;
  bool WarnableChanged = false;
  const health::Warnable* Warnable = nullptr;
  std::optional<health::UnhealthyState> UnhealthyState;
};

// JSON of a record: fields in order, Args keys sorted, empty parts left out.
std::string MarshalUnhealthyState(const UnhealthyState& s);
// {"Warnings":{...}} or {"Warnings":null}.
std::string MarshalState(const State& s);
// 64 hex digits: SHA-256 of the record's JSON (without ETag) and a newline.
std::string ETagOf(const UnhealthyState& s);

// ---- the tracker's inputs from coordination records ----

// What the tracker reads of the coordination server's client-version record.
struct ClientVersion {
  bool RunningLatest = false;
  std::string LatestVersion;
  bool UrgentSecurityUpdate = false;
};

struct DisplayMessageAction {
  std::string URL;
  std::string Label;
  friend bool operator==(const DisplayMessageAction&, const DisplayMessageAction&) = default;
};

// A message from the coordination server for the user.
struct DisplayMessage {
  std::string Title;
  std::string Text;
  std::string Severity;  // "high", "medium", "low"
  bool ImpactsConnectivity = false;
  std::optional<DisplayMessageAction> PrimaryAction;
  friend bool operator==(const DisplayMessage&, const DisplayMessage&) = default;
};

using DisplayMessageID = std::string;

class TrackerImpl;

// The health tracker of one engine instance: a shared handle.
class Tracker {
 public:
  Tracker() = default;  // the absent tracker

  explicit operator bool() const { return impl_ != nullptr; }
  // The same tracker.
  friend bool operator==(const Tracker&, const Tracker&) = default;

  // ---- warnables ----
  void SetUnhealthy(const Warnable* w, Args args) const;
  void SetHealthy(const Warnable* w) const;
  // Whether w has a warning state, visible or not.
  bool IsUnhealthy(const Warnable* w) const;

  // ---- subsystem errors ----
  // A nil err marks the subsystem healthy. Changing between error and no
  // error re-evaluates; a new error text over an old one is only stored.
  void SetErr(std::string_view sys, Error err) const;
  Error GetErr(std::string_view sys) const;
  void SetRouterHealth(Error err) const { SetErr(kSysRouter, std::move(err)); }
  Error RouterHealth() const { return GetErr(kSysRouter); }
  void SetDNSHealth(Error err) const { SetErr(kSysDNS, std::move(err)); }

  // Takes and releases the tracker mutex.
  void ProbeLocks() const;
  // Waits until the shutdown step has run (after the bus client closed).
  void WaitShutdownForTest() const;

  // The stats of a receive function (null for the absent tracker).
  health::ReceiveFuncStats* ReceiveFuncStats(ReceiveFunc f) const;

  // ---- inputs of the built-in warnings; see warnings.h ----
  void SetIPNState(const std::string& state, bool want_running) const;
  void SetControlHealth(std::map<DisplayMessageID, DisplayMessage> msgs) const;
  void GotStreamedMapResponse() const;
  void SetOutOfPollNetMap() const;
  bool GetInPollNetMap() const;
  void NoteMapRequestHeard() const;
  void SetMagicSockZUZUHome(int region, bool homeless) const;
  void SetZUZURegionConnectedState(int region, bool connected) const;
  void SetZUZURegionHealth(int region, const std::string& problem) const;
  void NoteZUZURegionReceivedFrame(int region) const;
  Time GetZUZURegionReceivedTime(int region) const;
  // Region ID to region name, from the relay map (empty: no map).
  void SetZUZUMap(std::map<int, std::string> region_names) const;
  void SetAnyInterfaceUp(bool up) const;
  void SetUDP4Unbound(bool unbound) const;
  void SetAuthRoutineInError(Error err) const;
  void SetLatestVersion(std::optional<ClientVersion> v) const;
  void SetAutoUpdatePrefs(bool check, opt::Bool apply) const;
  void SetLocalLogConfigHealth(Error err) const;
  void SetTLSConnectionError(const std::string& server, Error err) const;
  void SetIPForwardingCheck(std::function<bool()> is_broken) const;
  bool HasIPForwardingCheck() const;
  bool LastNoiseDialWasRecent() const;

  // ---- the report ----
  // Visible problems that no dependency explains, and the coordination
  // server's announced messages, each with its ETag.
  State CurrentState() const;
  // The texts of those problems, then of every current server message
  // (sorted among themselves). Does not re-evaluate.
  std::vector<std::string> Strings() const;
  // Re-evaluates, then one error holding every text of Strings on its own
  // line; nil when there is none.
  Error OverallError() const;
  // base followed by the map-request debug flags of every unhealthy
  // Warnable, the appended part sorted.
  std::vector<std::string> AppendWarnableDebugFlags(std::vector<std::string> base) const;
  // Publishes the gauge "corvaned_health_messages" (label type="warning")
  // in r, once per tracker; every read re-evaluates. A null r does nothing.
  void SetMetricsRegistry(usermetric::Registry* r) const;

 private:
  friend Tracker NewTracker(std::shared_ptr<eventbus::Bus> bus, std::shared_ptr<qvtime::Clock> clock);
  explicit Tracker(std::shared_ptr<TrackerImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<TrackerImpl> impl_;
};

// A tracker publishing on bus (a null bus aborts with "no eventbus set"),
// using clock for time and timers (the system clock when null). Starts the
// 60-second self-check.
Tracker NewTracker(std::shared_ptr<eventbus::Bus> bus, std::shared_ptr<qvtime::Clock> clock = nullptr);

}  // namespace halvern::health
