// File: util/clientmetric/clientmetric.h
//
// Client metrics: the engine's own process-wide counters and gauges, named
// 64-bit integers created once (usually at package start) and then updated
// from any thread with one atomic operation. A `Registry` keeps them and
// offers three ways out: a list sorted by name, Prometheus text, and a
// compact delta encoding attached to log records so that a collector can
// rebuild each metric's history from the log stream.
//
//   static Metric* sent = clientmetric::NewCounter("magicsock_send_udp");
//   sent->Add(1);
//
// Metrics are never freed or unpublished: a `Metric*` stays valid as long as
// its registry, and `Default()` lives for the whole process.
//
// Creating a metric with an illegal, empty or already published name, and
// `Add`/`Set` on a metric with a value function, are programming errors that
// stop the process. Names that come from outside go through `GetOrCreate`,
// which returns an error instead.
//
// Locking: `mu_` guards the registry, wire numbers and delta state; `Add`,
// `Set` and `Value` take no lock. The delta encoder calls value functions
// with `mu_` held, so a value function must not publish or encode.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "qvtime/clock.h"

namespace halvern::clientmetric {

enum class Type : uint8_t { kGauge = 0, kCounter = 1 };

class Registry;

class Metric {
 public:
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  // Enters the metric into its registry; see Registry::Publish.
  void Publish();
  // Atomically adds n. Aborts on a metric with a value function.
  void Add(int64_t n);
  // Atomically stores n. Aborts on a metric with a value function.
  void Set(int64_t n);
  // The value function's result, or the slot's current value.
  int64_t Value() const;

  const std::string& Name() const { return name_; }
  Type type() const { return type_; }

 private:
  friend class Registry;
  Metric(Registry* reg, std::string name, Type type, std::function<int64_t()> f)
      : reg_(reg), name_(std::move(name)), type_(type), f_(std::move(f)) {}

  std::atomic<int64_t>& slot() const;

  Registry* const reg_;
  const std::string name_;
  const Type type_;
  const std::function<int64_t()> f_;  // empty for stored values
  // Assigned once at publication; read without a lock afterwards.
  std::atomic<std::atomic<int64_t>*> v_{nullptr};

  // Delta state, guarded by the registry's mutex.
  int64_t wire_id_ = 0;
  Time last_named_;
};

class Registry {
 public:
  // Delta encodings read time from clock.
  explicit Registry(std::shared_ptr<qvtime::Clock> clock);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Checks the name and returns a metric not yet in the registry.
  Metric* NewUnpublished(std::string_view name, Type type) HV_EXCLUDES(mu_);
  Metric* NewCounter(std::string_view name) HV_EXCLUDES(mu_);
  Metric* NewGauge(std::string_view name) HV_EXCLUDES(mu_);
  // A counter whose value is whatever f returns when read; published at once.
  Metric* NewCounterFunc(std::string_view name, std::function<int64_t()> f) HV_EXCLUDES(mu_);

  // Returns the published stored-value metric of that name, creating and
  // publishing it when there is none. Concurrent callers get one metric.
  // Fails for an illegal name, a metric of the other type, or one with a
  // value function.
  Result<Metric*> GetOrCreate(std::string_view name, Type type) HV_EXCLUDES(mu_);

  // Enters m into the registry and gives it a value slot; aborts with
  // "unnamed Metric" or "duplicate metric <name>".
  void Publish(Metric* m) HV_EXCLUDES(mu_);

  // Every published metric, sorted by name. Shared: do not change it.
  std::shared_ptr<const std::vector<Metric*>> Metrics() HV_EXCLUDES(mu_);
  bool HasPublished(std::string_view name) HV_EXCLUDES(mu_);

  // Appends each metric's "# TYPE" line and value line in name order.
  void WritePrometheusExpositionFormat(std::string& w) HV_EXCLUDES(mu_);

  // What changed since the last encoding, or "" when nothing did or the last
  // encoding was less than 15 seconds ago.
  std::string EncodeLogTailMetricsDelta() HV_EXCLUDES(mu_);

 private:
  static constexpr size_t kBlockSize = 256;
  using Block = std::array<std::atomic<int64_t>, kBlockSize>;

  struct ScanEntry {
    std::atomic<int64_t>* v;
    const std::function<int64_t()>* f;
    int64_t last_logged = 0;
  };

  Metric* Make(std::string_view name, Type type, std::function<int64_t()> f) HV_EXCLUDES(mu_);
  void PublishLocked(Metric* m) HV_REQUIRES(mu_);

  const std::shared_ptr<qvtime::Clock> clock_;
  Mutex mu_;
  // Owns every metric made here, published or not.
  std::deque<std::unique_ptr<Metric>> owned_ HV_GUARDED_BY(mu_);
  std::map<std::string, Metric*, std::less<>> metrics_ HV_GUARDED_BY(mu_);
  std::vector<Metric*> unsorted_ HV_GUARDED_BY(mu_);
  std::shared_ptr<const std::vector<Metric*>> sorted_ HV_GUARDED_BY(mu_);
  std::vector<ScanEntry> last_log_val_ HV_GUARDED_BY(mu_);  // index-aligned with unsorted_
  std::vector<std::unique_ptr<Block>> blocks_ HV_GUARDED_BY(mu_);
  size_t next_slot_ HV_GUARDED_BY(mu_) = kBlockSize;  // in the last block
  int64_t num_wire_id_ HV_GUARDED_BY(mu_) = 0;
  Time last_delta_ HV_GUARDED_BY(mu_);
  std::string delta_buf_ HV_GUARDED_BY(mu_);
};

// The process-wide registry, on the system clock.
Registry& Default();

// The process-wide registry's operations.
Metric* NewUnpublished(std::string_view name, Type type);
Metric* NewCounter(std::string_view name);
Metric* NewGauge(std::string_view name);
Metric* NewCounterFunc(std::string_view name, std::function<int64_t()> f);
std::shared_ptr<const std::vector<Metric*>> Metrics();
bool HasPublished(std::string_view name);
void WritePrometheusExpositionFormat(std::string& w);
std::string EncodeLogTailMetricsDelta();

}  // namespace halvern::clientmetric
