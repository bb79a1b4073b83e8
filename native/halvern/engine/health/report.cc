// The health report: snapshot, texts, combined error and debug flags.
#include <algorithm>

#include "health/tracker_internal.h"
#include "health/warnings.h"

namespace halvern::health {

// The fixed fields come from the warnable, the rest from its stored state. ETag stays empty, and
// SetUnhealthyLocked publishes the record that way.
UnhealthyState TrackerImpl::UnhealthyStateLocked(const Warnable* w, const WarningState& ws) {
  UnhealthyState us;
  us.WarnableCode = w->Code;
  us.Severity = w->Severity;
  us.Title = w->Title;
  us.ImpactsConnectivity = w->ImpactsConnectivity;
  us.Text = w->Text ? w->Text(ws.Args) : std::string();
  us.BrokenSince = ws.BrokenSince;
  us.Args = ws.Args;
  for (const Warnable* dep : w->DependsOn) us.DependsOn.push_back(dep->Code);
  // Reported only: warming up takes no part in effective health.
  if (w != WarmingUpWarnable()) us.DependsOn.push_back(WarmingUpWarnable()->Code);
  return us;
}

// Merges two sources into one map keyed by code: visible warnables and control messages. Warnings
// stays unset until the first entry is added, so having nothing to report differs from an empty
// map.
State TrackerImpl::CurrentStateLocked() {
  State st;
  const Time now = Now();
  auto add = [&st](UnhealthyState us) {
    // The tag is set last because it is a hash over the other fields.
    us.ETag = ETagOf(us);
    if (!st.Warnings) st.Warnings.emplace();
    std::string code = us.WarnableCode;
    (*st.Warnings)[code] = std::move(us);
  };
  for (const auto& [w, ws] : warnable_val_) {
    // A warnable with an unhealthy dependency counts as effectively healthy. If B depends on A, A
    // depends on nothing, and both are set and visible, only A is listed.
    if (!w->IsVisible(&ws, [now] { return now; }) || IsEffectivelyHealthyLocked(w)) continue;
    add(UnhealthyStateLocked(w, ws));
  }
  for (const auto& [id, msg] : last_notified_control_messages_) {
    UnhealthyState us;
    us.WarnableCode = "control-health." + id;
    // An empty or unknown severity becomes medium.
    us.Severity = (msg.Severity == kSeverityLow || msg.Severity == kSeverityHigh) ? msg.Severity
                                                                                   : std::string(kSeverityMedium);
    us.Title = msg.Title;
    us.Text = msg.Text;
    us.ImpactsConnectivity = msg.ImpactsConnectivity;
    if (msg.PrimaryAction) us.PrimaryAction = UnhealthyStateAction{msg.PrimaryAction->URL, msg.PrimaryAction->Label};
    add(std::move(us));
  }
  return st;
}

std::vector<std::string> TrackerImpl::StringsLocked() {
  const Time now = Now();
  // Warnables by code, so the texts come in a stable order.
  std::vector<std::pair<std::string, std::string>> warn;
  for (const auto& [w, ws] : warnable_val_) {
    if (!w->IsVisible(&ws, [now] { return now; }) || IsEffectivelyHealthyLocked(w)) continue;
    warn.emplace_back(w->Code, w->Text ? w->Text(ws.Args) : std::string());
  }
  std::sort(warn.begin(), warn.end());
  std::vector<std::string> out;
  for (auto& [code, text] : warn) out.push_back(std::move(text));

  std::vector<std::string> control;
  for (const auto& [id, msg] : control_messages_) {
    std::string s;
    // Title "A" with text "B" gives "A: B", a title alone gives "A.", and a text alone stays as it
    // is. An action then adds a space and "Label: URL".
    if (!msg.Title.empty() && !msg.Text.empty()) {
      s = msg.Title + ": " + msg.Text;
    } else if (!msg.Title.empty()) {
      s = msg.Title + ".";
    } else {
      s = msg.Text;
    }
    if (msg.PrimaryAction) s += " " + msg.PrimaryAction->Label + ": " + msg.PrimaryAction->URL;
    control.push_back(std::move(s));
  }
  std::sort(control.begin(), control.end());
  out.insert(out.end(), std::make_move_iterator(control.begin()), std::make_move_iterator(control.end()));
  return out;
}

State Tracker::CurrentState() const {
  if (!impl_) {
    WarnNilTracker();
    return State();
  }
  MutexLock lk(impl_->mu_);
  return impl_->CurrentStateLocked();
}

std::vector<std::string> Tracker::Strings() const {
  if (!impl_) {
    WarnNilTracker();
    return {};
  }
  MutexLock lk(impl_->mu_);
  return impl_->StringsLocked();
}

Error Tracker::OverallError() const {
  if (!impl_) {
    WarnNilTracker();
    return Error();
  }
  MutexLock lk(impl_->mu_);
  // Refreshes the built-in warnables before reading, which CurrentState and Strings do not do. The
  // direct call also runs while ipn_state_ is empty, when ReEvaluateLocked would skip it.
  impl_->UpdateBuiltinWarnablesLocked();
  std::vector<Error> errs;
  for (std::string& s : impl_->StringsLocked()) errs.push_back(Error::New(std::move(s)));
  if (errs.empty()) return Error();
  return Error::Join(std::move(errs));
}

std::vector<std::string> Tracker::AppendWarnableDebugFlags(std::vector<std::string> base) const {
  if (!impl_) {
    WarnNilTracker();
    return base;
  }
  MutexLock lk(impl_->mu_);
  // Only the flags added from here on are sorted, so the caller's entries keep their places: base
  // "z" with flags "b" and "a" becomes "z", "a", "b".
  const size_t start = base.size();
  // Visibility and dependencies play no part here: being set is enough.
  for (const auto& [w, ws] : impl_->warnable_val_) {
    if (!w->MapDebugFlag.empty()) base.push_back(w->MapDebugFlag);
  }
  std::sort(base.begin() + static_cast<std::ptrdiff_t>(start), base.end());
  return base;
}

}  // namespace halvern::health
