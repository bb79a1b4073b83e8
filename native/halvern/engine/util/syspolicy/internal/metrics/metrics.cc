/*
 * Turns the outcomes of policy reads into gauges and counters named after the operating system,
 * the scope and the setting. Each report finds a cached group of metrics for the setting and,
 * where needed, one for the scope, creating it on first use, and then updates it. Whether a metric
 * is published is settled when it is built, so a test override has to come before the first
 * report. A read starts with Reset, which clears the scope's "any" gauge, and a configured setting
 * raises it again.
 */
#include "util/syspolicy/internal/metrics/metrics.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "util/clientmetric/clientmetric.h"
#include "util/syspolicy/internal/internal.h"
#include "util/syspolicy/internal/loggerx/loggerx.h"

namespace halvern::internal::metrics {
namespace {

// One slot each for the device, profile and user scopes.
constexpr size_t kNumScopes = 3;

std::optional<bool>& ReportOverride() {
  static std::optional<bool> v;
  return v;
}

// A client metric, or nothing where metrics are not published.
class Metric {
 public:
  Metric(std::vector<std::string> parts, clientmetric::Type type) {
    // Leaves m_ null for the life of this object, which turns Add and Set into no-ops.
    if (!ShouldReport()) return;
    std::string name = OSForTesting() + "_syspolicy";
    for (const std::string& p : parts) {
      // Skipping empty parts avoids doubled underscores: on Linux {"", "any"} gives
      // linux_syspolicy_any and {"user", "errors"} gives linux_syspolicy_user_errors.
      if (!p.empty()) name += "_" + p;
    }
    // Keys come from definitions; one that makes an illegal name is left
    // unreported rather than aborting.
    Result<clientmetric::Metric*> m = clientmetric::Default().GetOrCreate(name, type);
    if (m.ok()) m_ = *m;
  }
  void Add(int64_t n) {
    if (m_ != nullptr) m_->Add(n);
  }
  void Set(int64_t n) {
    if (m_ != nullptr) m_->Set(n);
  }

 private:
  clientmetric::Metric* m_ = nullptr;
};

std::string ScopePart(setting::Scope s) {
  if (s == setting::kProfileSetting) return "profile";
  if (s == setting::kUserSetting) return "user";
  return "";
}

struct ScopeMetrics {
  explicit ScopeMetrics(setting::Scope s)
      : hasAny({ScopePart(s), "any"}, clientmetric::Type::kGauge),
        numErrored({ScopePart(s), "errors"}, clientmetric::Type::kCounter) {}
  Metric hasAny;
  Metric numErrored;
};

ScopeMetrics& ForScope(setting::Scope s) {
  static std::array<std::once_flag, kNumScopes> once;
  static std::array<ScopeMetrics*, kNumScopes> scopes{};
  // The remainder keeps the index inside both arrays whatever the scope's value.
  const size_t i = static_cast<size_t>(s.value()) % kNumScopes;
  // Threads racing on the first use of a scope wait here until its slot is filled, so the
  // dereference below never sees null.
  std::call_once(once[i], [&] { scopes[i] = new ScopeMetrics(s); });
  return *scopes[i];
}

// One entry per scope from the device up to the setting's own.
struct SettingMetrics {
  // Indexed by scope value, in step with hasErrors.
  std::vector<Metric> isSet;
  std::vector<Metric> hasErrors;
};

struct SettingMap {
  RWMutex mu;
  std::map<std::string, std::unique_ptr<SettingMetrics>, std::less<>> m HV_GUARDED_BY(mu);
};

SettingMap& Settings() {
  static SettingMap* m = new SettingMap;
  return *m;
}

// Finds or creates the metrics of one setting. The usual case needs only the shared lock. The
// returned reference outlives the lock because entries are never erased and each sits in its own
// heap object, which later insertions do not move.
SettingMetrics& ForSetting(const setting::Definition& def) {
  SettingMap& sm = Settings();
  const std::string& key = def.Key().String();
  {
    ReaderLock lk(sm.mu);
    if (auto it = sm.m.find(key); it != sm.m.end()) return *it->second;
  }
  WriterLock lk(sm.mu);
  // Looks again, because another thread may have inserted the key between the two locks.
  if (auto it = sm.m.find(key); it != sm.m.end()) return *it->second;
  std::string name = key;
  // Only the metric name is rewritten, "Net/Exit.Node" becoming "Net_Exit_Node"; the map stays
  // keyed by the original string.
  for (char& c : name) {
    if (c == '/' || c == '.') c = '_';
  }
  auto metrics = std::make_unique<SettingMetrics>();
  // A user setting "Hide.Menu" gets three entries, Hide_Menu, Hide_Menu_profile and
  // Hide_Menu_user, while a device setting gets one.
  for (int8_t s = 0; s <= def.Scope().value(); ++s) {
    const std::string part = ScopePart(setting::Scope(s));
    metrics->isSet.emplace_back(std::vector<std::string>{name, part}, clientmetric::Type::kGauge);
    metrics->hasErrors.emplace_back(std::vector<std::string>{name, part, "error"}, clientmetric::Type::kGauge);
  }
  return *sm.m.emplace(key, std::move(metrics)).first->second;
}

void SetSetting(const setting::Origin& origin, const setting::Definition& def, int64_t is_set, int64_t has_errors) {
  SettingMetrics& m = ForSetting(def);
  const size_t i = static_cast<size_t>(origin.Scope().Kind().value());
  // An origin beyond the setting's own scope has no entry, such as a user origin for a device
  // setting, and its report is dropped here.
  if (i >= m.isSet.size()) return;
  m.isSet[i].Set(is_set);
  m.hasErrors[i].Set(has_errors);
}

}  // namespace

bool ShouldReport() {
  // The platform's answer is computed once, but the override is consulted on every call.
  static const bool computed = [] {
    const std::string os = ascii::Lower(OSForTesting());
    return os == "android" || os == "windows";
  }();
  return ReportOverride().value_or(computed);
}

void SetShouldReportForTest(bool report) { ReportOverride() = report; }

void Reset(const setting::Origin& origin) { ForScope(origin.Scope().Kind()).hasAny.Set(0); }

void ReportConfigured(const setting::Origin& origin, const setting::Definition& def, const setting::RawValue& value) {
  // Both gauges are written on each report, so a success also clears an error left by an earlier
  // read.
  SetSetting(origin, def, 1, 0);
  ForScope(origin.Scope().Kind()).hasAny.Set(1);
  loggerx::Verbosef()("%v(%q) = %v", origin.String(), def.Key().String(), value.String());
}

void ReportError(const setting::Origin& origin, const setting::Definition& def, const Error& err) {
  SetSetting(origin, def, 0, 1);
  // This is a counter that Reset leaves alone, so it adds up failures across reads.
  ForScope(origin.Scope().Kind()).numErrored.Add(1);
  loggerx::Printf()("%v(%q): %v", origin.String(), def.Key().String(), err);
}

void ReportNotConfigured(const setting::Origin& origin, const setting::Definition& def) {
  // The scope's "any" gauge is not touched, since another setting of that scope may be configured.
  SetSetting(origin, def, 0, 0);
}

}  // namespace halvern::internal::metrics
