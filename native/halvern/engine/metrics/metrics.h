// File: metrics/metrics.h
//
// Labelled metrics in the Prometheus text exposition format (0.0.4):
//   - `LabelMap`: integer counters keyed by the value of one label;
//   - `MultiLabelMap<T>`: a metric family keyed by a label record `T` whose
//     fields are the labels; it writes itself, entries in byte order of their
//     label text;
//   - `Histogram`: bucketed observations;
//   - `Set`: a map whose entries are whole metrics.
//
// A label record lists its fields for `LabelString` with a static member
// function `LabelFields()` returning a tuple of `metrics::Field`s, in
// declaration order:
//
//   struct DropLabels {
//     std::string Reason;
//     static constexpr auto LabelFields() { return std::tuple{metrics::Field("Reason", &DropLabels::Reason)}; }
//   };
//
// The label name is the field's `prom` tag when given ("service"), else the
// field name in lower case. Allowed field types: bool, signed and unsigned
// integers, std::string. A field of another type, or a key type that is not
// a record, aborts when the label text is first computed (families made by
// the user-metric registry compute it at creation).
//
// Concurrency: lookups take no family lock; creating or replacing an entry
// takes the family's lock exclusively; an export holds it shared for the
// whole walk. Updates of existing values are atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/check.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "base/thread_annotations.h"
#include "metrics/vars.h"
#include "syncs/map.h"

namespace halvern::metrics {

// A variable that writes itself in the text exposition format, given the
// metric name, appending to w.
class PrometheusWriter {
 public:
  virtual ~PrometheusWriter() = default;
  virtual void WritePrometheus(std::string& w, std::string_view name) const = 0;
};

// Integer counters keyed by one label's value.
class LabelMap final : public Var {
 public:
  explicit LabelMap(std::string label = "") : label_(std::move(label)) {}

  // The label's name.
  const std::string& Label() const { return label_; }
  VarMap& Map() { return map_; }
  const VarMap& Map() const { return map_; }

  // Adds delta to the counter of key, creating it first.
  void Add(std::string_view key, int64_t delta) { map_.Add(key, delta); }
  std::string String() const override { return map_.String(); }
  std::string_view KindName() const override { return "metrics.LabelMap"; }

 private:
  const std::string label_;
  VarMap map_;
};

// A map whose entries are metrics of their own; exported with the map's
// name and "_" in front of each entry's name.
class Set final : public VarMap {
 public:
  // VarMap::Set under a name that the class name does not hide.
  void Store(std::string_view key, std::shared_ptr<Var> v) { VarMap::Set(key, std::move(v)); }
  std::string_view KindName() const override { return "metrics.Set"; }
};

// One label field of a label record.
template <typename T, typename F>
struct LabelField {
  std::string_view name;
  F T::*member;
  std::string_view prom;  // the field's "prom" tag; empty: none
};

template <typename T, typename F>
constexpr LabelField<T, F> Field(std::string_view name, F T::*member, std::string_view prom = {}) {
  return {name, member, prom};
}

namespace metrics_internal {

void AppendLabelName(std::string& out, std::string_view name, std::string_view prom);
[[noreturn]] void UnsupportedField(std::string_view field, std::string_view type_name);
[[noreturn]] void NotARecord(std::string_view type_name);

template <typename T>
concept LabelRecord = requires { T::LabelFields(); };

template <typename F>
void AppendLabelValue(std::string& out, std::string_view field, const F& v) {
  if constexpr (std::is_same_v<F, bool>) {
    out += v ? "\"true\"" : "\"false\"";
  } else if constexpr (std::is_integral_v<F> && !std::is_same_v<F, char> && !std::is_same_v<F, char8_t> &&
                       !std::is_same_v<F, char16_t> && !std::is_same_v<F, char32_t> &&
                       !std::is_same_v<F, wchar_t>) {
    out += '"';
    out += std::to_string(v);
    out += '"';
  } else if constexpr (std::is_same_v<F, std::string>) {
    out += Quote(v);
  } else {
    UnsupportedField(field, TypeName<F>());
  }
}

}  // namespace metrics_internal

// The label text of a record: {name="value",...} ("{}" without fields).
template <typename T>
std::string LabelString(const T& key) {
  if constexpr (!std::is_class_v<T>) {
    metrics_internal::NotARecord(TypeName<T>());
  } else {
    static_assert(metrics_internal::LabelRecord<T>, "a label record lists its fields with LabelFields()");
    std::string out = "{";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!first) out += ',';
                first = false;
                metrics_internal::AppendLabelName(out, f.name, f.prom);
                out += '=';
                metrics_internal::AppendLabelValue(out, f.name, key.*(f.member));
              }(),
              ...);
        },
        T::LabelFields());
    out += '}';
    return out;
  }
}

// The part of MultiLabelMap that does not depend on the label record.
class MultiLabelMapBase : public Var, public PrometheusWriter {
 public:
  MultiLabelMapBase(std::string type, std::string help) : type_(std::move(type)), help_(std::move(help)) {}
  MultiLabelMapBase(const MultiLabelMapBase&) = delete;
  MultiLabelMapBase& operator=(const MultiLabelMapBase&) = delete;

  // The metric type of the "# TYPE" line; empty: no such line.
  const std::string& Type() const { return type_; }
  // The text of the "# HELP" line; empty: no such line.
  const std::string& Help() const { return help_; }

  // "# TYPE" and "# HELP" lines, then one line per entry in byte order of
  // the label texts: a FloatVar in the real-number form, an IntVar in
  // decimal, any other variable as its text form.
  void WritePrometheus(std::string& w, std::string_view name) const override HV_EXCLUDES(mu_);
  // "\"MultiLabelMap\"".
  std::string String() const override { return "\"MultiLabelMap\""; }
  std::string_view KindName() const override { return "metrics.MultiLabelMap"; }

 protected:
  std::shared_ptr<Var> GetByLabels(const std::string& labels) const;
  void SetByLabels(const std::string& labels, std::shared_ptr<Var> v) HV_EXCLUDES(mu_);
  std::shared_ptr<Var> GetOrFillByLabels(const std::string& labels) HV_EXCLUDES(mu_);
  void AddByLabels(const std::string& labels, int64_t delta);

 private:
  struct labelsAndValue {
    std::string labels;
    std::shared_ptr<Var> val;
  };
  void InsertSortedLocked(const std::string& labels, std::shared_ptr<Var> v) HV_REQUIRES(mu_);

  const std::string type_;
  const std::string help_;
  // Label text to value; read without mu_. The label text determines the
  // record, so it stands in for the record as the key.
  syncs::Map<std::string, std::shared_ptr<Var>> lookup_;
  mutable RWMutex mu_;
  std::vector<labelsAndValue> sorted_ HV_GUARDED_BY(mu_);
};

// A metric family keyed by the label record T.
template <typename T>
class MultiLabelMap final : public MultiLabelMapBase {
 public:
  MultiLabelMap(std::string type = "", std::string help = "")
      : MultiLabelMapBase(std::move(type), std::move(help)) {}

  // The value of key, or null.
  std::shared_ptr<Var> Get(const T& key) const { return GetByLabels(LabelString(key)); }
  // Stores v for key, replacing any earlier value.
  void Set(const T& key, std::shared_ptr<Var> v) { SetByLabels(LabelString(key), std::move(v)); }
  // Adds delta to key's IntVar, creating it at 0 first; an entry that is not
  // an IntVar is left unchanged.
  void Add(const T& key, int64_t delta) { AddByLabels(LabelString(key), delta); }
};

// Observations counted in buckets with ascending upper bounds.
class Histogram final : public Var {
 public:
  explicit Histogram(std::vector<double> buckets);

  // Counts v in every bucket whose bound is at least v, and in the total.
  void Observe(double v);
  // The export: "# TYPE <name> histogram", one "_bucket" line per bound as
  // stored, the "+Inf" bucket with the total count, "_sum" and "_count".
  void PromExport(std::string& w, std::string_view name) const;
  // {"buckets": ..., "counts": ..., "count": n, "sum": s}.
  std::string String() const override;
  std::string_view KindName() const override { return "metrics.Histogram"; }

 private:
  const std::vector<double> buckets_;
  const std::vector<std::string> bucket_strings_;
  std::vector<IntVar> bucket_vars_;
  FloatVar sum_;
  IntVar count_;
};

}  // namespace halvern::metrics
