/*
 * Holds two process-wide tables, one of Warnable definitions and one of named debug handlers, each
 * built on first use, guarded by its own mutex and never freed. Registration moves a definition to
 * the heap and hands out its address, which stays valid for the life of the process. The subsystem
 * definitions are entered while their table is being built, so every lookup or later registration
 * finds them in place.
 */
#include "health/health.h"

#include <map>
#include <utility>

#include "base/check.h"
#include "base/mutex.h"
#include "base/sprintf.h"

namespace halvern::health {
namespace {

struct Registered {
  Mutex mu;
  std::map<std::string, const Warnable*, std::less<>> by_code HV_GUARDED_BY(mu);
  std::map<std::string, const Warnable*, std::less<>> by_subsystem HV_GUARDED_BY(mu);
};

const Warnable* RegisterLocked(Registered& r, Warnable w) HV_REQUIRES(r.mu) {
  if (r.by_code.count(w.Code) != 0) {
    Fatal(Sprintf("health: a Warnable with code %q was already registered", w.Code));
  }
  // Registered Warnables live for the whole process.
  const Warnable* stored = new Warnable(std::move(w));
  r.by_code.emplace(stored->Code, stored);
  return stored;
}

Registered& Table() {
  static Registered* r = [] {
    auto* t = new Registered;
    MutexLock lk(t->mu);
    for (std::string_view sys : {kSysRouter, kSysDNS, kSysDNSManager, kSysCorvnetLock}) {
      Warnable w;
      w.Code = std::string(sys);
      w.Severity = std::string(kSeverityMedium);
      w.Text = [](const Args& a) {
        auto it = a.find(std::string(kArgLegacyError));
        return it == a.end() ? std::string() : it->second;
      };
      // Uses RegisterLocked because Register would call Table again while its static is still
      // being initialised.
      t->by_subsystem.emplace(std::string(sys), RegisterLocked(*t, std::move(w)));
    }
    return t;
  }();
  return *r;
}

struct DebugHandlers {
  Mutex mu;
  std::map<std::string, httpapi::Handler> handlers HV_GUARDED_BY(mu);
};

DebugHandlers& Handlers() {
  static DebugHandlers* h = new DebugHandlers;
  return *h;
}

}  // namespace

bool Warnable::IsVisible(const WarningState* ws, const std::function<Time()>& now) const {
  if (ws == nullptr || TimeToVisible <= Duration::zero()) return true;
  // With BrokenSince at 100 s and a TimeToVisible of 10 s, the state becomes visible at exactly
  // 110 s.
  return now().Sub(ws->BrokenSince) >= TimeToVisible;
}

std::function<std::string(const Args&)> StaticMessage(std::string text) {
  return [text = std::move(text)](const Args&) { return text; };
}

const Warnable* Register(Warnable w) {
  Registered& r = Table();
  MutexLock lk(r.mu);
  return RegisterLocked(r, std::move(w));
}

const Warnable* SubsystemWarnable(std::string_view sys) {
  Registered& r = Table();
  MutexLock lk(r.mu);
  auto it = r.by_subsystem.find(sys);
  if (it == r.by_subsystem.end()) Fatal(Sprintf("health: no Warnable for Subsystem %q", sys));
  return it->second;
}

void RegisterDebugHandler(const std::string& name, httpapi::Handler h) {
  DebugHandlers& d = Handlers();
  MutexLock lk(d.mu);
  d.handlers[name] = std::move(h);
}

// Returns the handler by value, so the caller runs it without holding the table's mutex.
httpapi::Handler DebugHandler(const std::string& name) {
  DebugHandlers& d = Handlers();
  MutexLock lk(d.mu);
  auto it = d.handlers.find(name);
  return it == d.handlers.end() ? httpapi::Handler() : it->second;
}

std::string String(ReceiveFunc f) {
  switch (f) {
    case ReceiveFunc::kReceiveIPv4: return "ReceiveIPv4";
    case ReceiveFunc::kReceiveIPv6: return "ReceiveIPv6";
    case ReceiveFunc::kReceiveZUZU: return "ReceiveZUZU";
  }
  // Reached only by a value cast from an integer outside the enumerators.
  return Sprintf("ReceiveFunc(%d)", static_cast<int>(f));
}

}  // namespace halvern::health
