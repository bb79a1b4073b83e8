// File: qvweb/varz/varz.h
//
// Writes published variables in the Prometheus text exposition format,
// version 0.0.4. A variable's name declares its metric type with a prefix
// "counter_", "gauge_" or "histogram_", optionally followed by "labelmap_",
// a label name and "_" (so "counter_labelmap_method_requests" is the counter
// "requests" labelled by "method"); the rest is cleaned into a valid metric
// name. Variables without a declared type are exported where their kind
// implies one (an IntVar is a counter, a FloatVar a gauge) and otherwise
// written as "# skipping ..." comments.
//
// Records are exported field by field through a record root
// (`StructRoot`): each field's metric type comes from its description
// (`StructField`).
//
// At start the package publishes "process_start_unix_time", "version",
// "toolchain_version", "counter_uptime_sec", "gauge_tasks" and, where the
// system reports it, "node_boot_time_seconds" into the process-wide
// registry; nothing in the engine serves that registry.
//
// Everything here may be used from any task; handlers serve concurrent
// requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/time.h"
#include "metrics/vars.h"
#include "net/httpapi/httpapi.h"

namespace halvern::varz {

// A visit function: calls its argument once per variable.
using VisitFunc = std::function<void(const std::function<void(const metrics::VarEntry&)>&)>;

// A handler writing every visited variable, sorted by name without its type
// prefix, with content type "text/plain;version=0.0.4;charset=utf-8".
httpapi::Handler ExpvarDoHandler(VisitFunc visit);

// The text the handler writes (for callers that are not serving HTTP).
std::string ExpvarDoText(const VisitFunc& visit);

// Time since the package started, rounded to whole seconds.
Duration Uptime();

// A FuncVar that always returns text.
std::shared_ptr<metrics::FuncVar> StaticStringVar(std::string text);

// The Prometheus name, type and label of a variable (with prefix P).
struct prometheusMetricDetails {
  std::string Name;
  std::string Type;
  std::string Label;
};
prometheusMetricDetails prometheusMetric(std::string_view prefix, std::string_view key);

// Exports one variable under prefix + name, appending to w.
void writePromExpVar(std::string& w, std::string_view prefix, const metrics::VarEntry& kv);

// ---- record export ----

struct StructType;

// The value of one field of one record.
struct FieldValue {
  enum class Kind { kInt, kUint, kFloat32, kFloat64, kRecord, kRecordRef, kOther };
  Kind kind = Kind::kOther;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  // kRecord and kRecordRef: the record (null for an empty reference).
  const void* rec = nullptr;
  const StructType* rec_type = nullptr;
};

// One field of a record type, with the tags the exporter reads.
struct StructField {
  std::string name;         // the field's own name
  std::string json_tag;     // the whole "json" tag; empty when absent
  std::string metric_type;  // the "metrictype" tag; empty when absent
  std::function<FieldValue(const void* record)> get;
};

// A record type: its fields in declaration order.
struct StructType {
  std::string name;
  std::vector<StructField> fields;
};

// Describes field `member` of record R. The kind follows the member's type:
// signed and unsigned integers, float, double, a record R2 (with a static
// `const StructType& PromStructType()`), a pointer or shared_ptr to such a
// record, anything else (written as nothing).
template <typename R, typename F>
StructField MakeField(std::string name, F R::*member, std::string json_tag = "", std::string metric_type = "");

// A variable that presents a record for field-by-field export. Its text form
// is never used; asking for it aborts with "unused".
class StructRoot : public metrics::Var {
 public:
  struct Root {
    // Null when the value is not a record.
    const StructType* type = nullptr;
    // The record; null for an empty reference.
    const void* value = nullptr;
    // The value's type name, for the comment about a non-record root.
    std::string type_name;
  };
  virtual Root PrometheusMetricsReflectRoot() const = 0;
  std::string String() const override;
  std::string_view KindName() const override { return "varz.StructRoot"; }
};

// A record root holding a shared record of type R (null: an empty
// reference).
template <typename R>
class StructRootOf final : public StructRoot {
 public:
  explicit StructRootOf(std::shared_ptr<const R> v) : v_(std::move(v)) {}
  Root PrometheusMetricsReflectRoot() const override { return {&R::PromStructType(), v_.get(), ""}; }

 private:
  std::shared_ptr<const R> v_;
};

// ---- implementation ----

namespace varz_internal {
template <typename T>
concept PromRecord = requires { { T::PromStructType() } -> std::convertible_to<const StructType&>; };
template <typename T>
struct RecordRef {
  static constexpr bool value = false;
};
template <typename T>
struct RecordRef<T*> {
  static constexpr bool value = PromRecord<std::remove_const_t<T>>;
  using type = std::remove_const_t<T>;
};
template <typename T>
struct RecordRef<std::shared_ptr<T>> {
  static constexpr bool value = PromRecord<std::remove_const_t<T>>;
  using type = std::remove_const_t<T>;
};
}  // namespace varz_internal

template <typename R, typename F>
StructField MakeField(std::string name, F R::*member, std::string json_tag, std::string metric_type) {
  StructField f{std::move(name), std::move(json_tag), std::move(metric_type), nullptr};
  f.get = [member](const void* rec) {
    const F& v = static_cast<const R*>(rec)->*member;
    FieldValue out;
    if constexpr (std::is_same_v<F, bool>) {
      out.kind = FieldValue::Kind::kOther;
    } else if constexpr (std::is_integral_v<F> && std::is_signed_v<F>) {
      out.kind = FieldValue::Kind::kInt;
      out.i = v;
    } else if constexpr (std::is_integral_v<F>) {
      out.kind = FieldValue::Kind::kUint;
      out.u = v;
    } else if constexpr (std::is_same_v<F, float>) {
      out.kind = FieldValue::Kind::kFloat32;
      out.f = v;
    } else if constexpr (std::is_same_v<F, double>) {
      out.kind = FieldValue::Kind::kFloat64;
      out.f = v;
    } else if constexpr (varz_internal::PromRecord<F>) {
      out.kind = FieldValue::Kind::kRecord;
      out.rec = &v;
      out.rec_type = &F::PromStructType();
    } else if constexpr (varz_internal::RecordRef<F>::value) {
      using T = typename varz_internal::RecordRef<F>::type;
      out.kind = FieldValue::Kind::kRecordRef;
      if (v) out.rec = static_cast<const void*>(&*v);
      out.rec_type = &T::PromStructType();
    }
    return out;
  };
  return f;
}

}  // namespace halvern::varz
