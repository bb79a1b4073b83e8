#include "util/clientmetric/clientmetric.h"

#include <algorithm>
#include <optional>

#include "base/check.h"
#include "base/sprintf.h"

namespace halvern::clientmetric {
namespace {

bool IsNameChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// The byte index of the first character outside [0-9A-Za-z_], -1 for an
// empty name, or nullopt for a legal name.
std::optional<int64_t> IllegalIndex(std::string_view name) {
  if (name.empty()) return -1;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsNameChar(name[i])) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

Error CheckName(std::string_view name) {
  if (auto idx = IllegalIndex(name)) return Error::New(Sprintf("illegal metric name %q (index %v)", name, *idx));
  return Error();
}

}  // namespace

// ---- Metric ----

std::atomic<int64_t>& Metric::slot() const {
  std::atomic<int64_t>* v = v_.load(std::memory_order_acquire);
  HV_CHECK(v != nullptr, "metric " + name_ + " used before Publish");
  return *v;
}

void Metric::Publish() { reg_->Publish(this); }

void Metric::Add(int64_t n) {
  HV_CHECK(!f_, "Add() called on metric with value function");
  slot().fetch_add(n, std::memory_order_relaxed);
}

void Metric::Set(int64_t n) {
  HV_CHECK(!f_, "Set() called on metric with value function");
  slot().store(n, std::memory_order_relaxed);
}

int64_t Metric::Value() const {
  if (f_) return f_();
  return slot().load(std::memory_order_relaxed);
}

// ---- Registry ----

Registry::Registry(std::shared_ptr<qvtime::Clock> clock) : clock_(std::move(clock)) {}

Metric* Registry::Make(std::string_view name, Type type, std::function<int64_t()> f) {
  if (Error err = CheckName(name)) Fatal(err.Message());
  MutexLock lk(mu_);
  owned_.push_back(std::unique_ptr<Metric>(new Metric(this, std::string(name), type, std::move(f))));
  return owned_.back().get();
}

Metric* Registry::NewUnpublished(std::string_view name, Type type) { return Make(name, type, nullptr); }

Metric* Registry::NewCounter(std::string_view name) {
  Metric* m = NewUnpublished(name, Type::kCounter);
  Publish(m);
  return m;
}

Metric* Registry::NewGauge(std::string_view name) {
  Metric* m = NewUnpublished(name, Type::kGauge);
  Publish(m);
  return m;
}

Metric* Registry::NewCounterFunc(std::string_view name, std::function<int64_t()> f) {
  HV_CHECK(f != nullptr, "NewCounterFunc without a value function");
  Metric* m = Make(name, Type::kCounter, std::move(f));
  Publish(m);
  return m;
}

Result<Metric*> Registry::GetOrCreate(std::string_view name, Type type) {
  HV_RETURN_IF_ERROR(CheckName(name));
  MutexLock lk(mu_);
  if (auto it = metrics_.find(name); it != metrics_.end()) {
    Metric* m = it->second;
    if (m->type_ != type) return Error::New(Sprintf("metric %q exists with another type", name));
    if (m->f_) return Error::New(Sprintf("metric %q has a value function", name));
    return m;
  }
  owned_.push_back(std::unique_ptr<Metric>(new Metric(this, std::string(name), type, nullptr)));
  Metric* m = owned_.back().get();
  PublishLocked(m);
  return m;
}

void Registry::Publish(Metric* m) {
  MutexLock lk(mu_);
  PublishLocked(m);
}

void Registry::PublishLocked(Metric* m) {
  if (m->name_.empty()) Fatal("unnamed Metric");
  if (!metrics_.emplace(m->name_, m).second) Fatal("duplicate metric " + m->name_);
  sorted_.reset();

  std::atomic<int64_t>* v = nullptr;
  if (!m->f_) {
    // Slots come from shared blocks so counting needs no allocation of its own.
    if (next_slot_ == kBlockSize) {
      blocks_.push_back(std::make_unique<Block>());
      for (auto& s : *blocks_.back()) s.store(0, std::memory_order_relaxed);
      next_slot_ = 0;
    }
    v = &(*blocks_.back())[next_slot_++];
    m->v_.store(v, std::memory_order_release);
  }
  last_log_val_.push_back(ScanEntry{v, m->f_ ? &m->f_ : nullptr, 0});
  unsorted_.push_back(m);
}

std::shared_ptr<const std::vector<Metric*>> Registry::Metrics() {
  MutexLock lk(mu_);
  if (!sorted_) {
    auto list = std::make_shared<std::vector<Metric*>>(unsorted_);
    std::sort(list->begin(), list->end(), [](const Metric* a, const Metric* b) { return a->name_ < b->name_; });
    sorted_ = std::move(list);
  }
  return sorted_;
}

bool Registry::HasPublished(std::string_view name) {
  MutexLock lk(mu_);
  return metrics_.find(name) != metrics_.end();
}

void Registry::WritePrometheusExpositionFormat(std::string& w) {
  // Value functions run outside the lock: Metrics() returns a snapshot.
  for (const Metric* m : *Metrics()) {
    w += Sprintf("# TYPE %s %s\n", m->name_, m->type_ == Type::kGauge ? "gauge" : "counter");
    w += Sprintf("%s %v\n", m->name_, m->Value());
  }
}

// ---- the process-wide registry ----

Registry& Default() {
  static Registry* reg = new Registry(std::make_shared<qvtime::StdClock>());
  return *reg;
}

Metric* NewUnpublished(std::string_view name, Type type) { return Default().NewUnpublished(name, type); }
Metric* NewCounter(std::string_view name) { return Default().NewCounter(name); }
Metric* NewGauge(std::string_view name) { return Default().NewGauge(name); }
Metric* NewCounterFunc(std::string_view name, std::function<int64_t()> f) {
  return Default().NewCounterFunc(name, std::move(f));
}
std::shared_ptr<const std::vector<Metric*>> Metrics() { return Default().Metrics(); }
bool HasPublished(std::string_view name) { return Default().HasPublished(name); }
void WritePrometheusExpositionFormat(std::string& w) { Default().WritePrometheusExpositionFormat(w); }
std::string EncodeLogTailMetricsDelta() { return Default().EncodeLogTailMetricsDelta(); }

}  // namespace halvern::clientmetric
