/*
 * Stores metrics by label set and writes them in the Prometheus text format. MultiLabelMapBase
 * keeps each variable in two places: lookup_ finds it by label string, and sorted_ gives the
 * export a stable order. Writers change both under mu_, so the two agree. Histogram works apart
 * from that, counting each value into buckets at the time it is observed.
 */
#include "metrics/metrics.h"

#include <algorithm>

namespace halvern::metrics {
namespace metrics_internal {

void AppendLabelName(std::string& out, std::string_view name, std::string_view prom) {
  if (!prom.empty()) {
    out += prom;
    return;
  }
  // Lowers ASCII letters only and adds no separators: "StatusCode" becomes "statuscode".
  for (char c : name) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void UnsupportedField(std::string_view field, std::string_view type_name) {
  Fatal(Sprintf("MultiLabelMap key field %q has unsupported type %v", field, type_name));
}

void NotARecord(std::string_view type_name) {
  Fatal(Sprintf("MultiLabelMap must use keys of type struct; got %v", type_name));
}

}  // namespace metrics_internal

namespace {

void AppendValue(std::string& w, const Var& v) {
  if (auto* f = dynamic_cast<const FloatVar*>(&v)) {
    w += FormatReal(f->Value());
  } else if (auto* i = dynamic_cast<const IntVar*>(&v)) {
    w += std::to_string(i->Value());
  } else {
    w += v.String();
  }
}

}  // namespace

void MultiLabelMapBase::WritePrometheus(std::string& w, std::string_view name) const {
  if (!type_.empty()) Appendf(w, "# TYPE %s %s\n", name, type_);
  if (!help_.empty()) Appendf(w, "# HELP %s %s\n", name, help_);
  ReaderLock lk(mu_);
  for (const labelsAndValue& e : sorted_) {
    w += name;
    // Nothing is put between name and labels, so the label string must bring its own braces.
    w += e.labels;
    w += ' ';
    AppendValue(w, *e.val);
    w += '\n';
  }
}

std::shared_ptr<Var> MultiLabelMapBase::GetByLabels(const std::string& labels) const {
  return lookup_.Load(labels).first;
}

// The caller must hold mu_ for writing. Labels stay in ascending order with one entry each, so a
// known label set has its variable replaced.
void MultiLabelMapBase::InsertSortedLocked(const std::string& labels, std::shared_ptr<Var> v) {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), labels,
                             [](const labelsAndValue& e, const std::string& l) { return e.labels < l; });
  if (it == sorted_.end()) {
    sorted_.push_back({labels, std::move(v)});
  } else if (it->labels == labels) {
    it->val = std::move(v);
  } else {
    sorted_.insert(it, {labels, std::move(v)});
  }
}

void MultiLabelMapBase::SetByLabels(const std::string& labels, std::shared_ptr<Var> v) {
  WriterLock lk(mu_);
  // This call copies the pointer; the move has to wait for the next line, the last use.
  InsertSortedLocked(labels, v);
  lookup_.Store(labels, std::move(v));
}

std::shared_ptr<Var> MultiLabelMapBase::GetOrFillByLabels(const std::string& labels) {
  if (auto v = lookup_.Load(labels).first) return v;
  WriterLock lk(mu_);
  // Another thread may have filled the entry between the first look and the lock. Without this
  // second look its variable would be replaced, and the counts already added to it would be lost.
  if (auto v = lookup_.Load(labels).first) return v;
  auto v = std::make_shared<IntVar>();
  InsertSortedLocked(labels, v);
  lookup_.Store(labels, v);
  return v;
}

void MultiLabelMapBase::AddByLabels(const std::string& labels, int64_t delta) {
  std::shared_ptr<Var> v = GetOrFillByLabels(labels);
  // A variable of another type, stored through SetByLabels, is left unchanged and the delta is
  // ignored.
  if (auto* iv = dynamic_cast<IntVar*>(v.get())) iv->Add(delta);
}

namespace {

std::vector<std::string> BucketStrings(const std::vector<double>& buckets) {
  std::vector<std::string> out;
  out.reserve(buckets.size());
  for (double b : buckets) out.push_back(FormatReal(b));
  return out;
}

}  // namespace

// The strings are built from the member and not from the moved-from parameter, so buckets_ must
// stay declared before the other two.
Histogram::Histogram(std::vector<double> buckets)
    : buckets_(std::move(buckets)), bucket_strings_(BucketStrings(buckets_)), bucket_vars_(buckets_.size()) {}

void Histogram::Observe(double v) {
  // Buckets are cumulative with inclusive bounds: with bounds 1, 5 and 10, a value of 3 adds to 5
  // and 10. A value of 20 adds to none and shows only in the sum and the count.
  for (size_t i = 0; i < buckets_.size(); ++i) {
    if (v <= buckets_[i]) bucket_vars_[i].Add(1);
  }
  sum_.Add(v);
  count_.Add(1);
}

void Histogram::PromExport(std::string& w, std::string_view name) const {
  Appendf(w, "# TYPE %s histogram\n", name);
  for (size_t i = 0; i < buckets_.size(); ++i) {
    Appendf(w, "%s_bucket{le=%q} %v\n", name, bucket_strings_[i], bucket_vars_[i].Value());
  }
  // Every observation belongs in the unbounded bucket, so the total count serves as its value.
  Appendf(w, "%s_bucket{le=%q} %v\n", name, "+Inf", count_.Value());
  Appendf(w, "%s_sum %s\n", name, FormatReal(sum_.Value()));
  Appendf(w, "%s_count %v\n", name, count_.Value());
}

std::string Histogram::String() const {
  std::string out = "{\"buckets\": [";
  for (size_t i = 0; i < buckets_.size(); ++i) {
    if (i > 0) out += ", ";
    out += bucket_strings_[i];
  }
  // These counts are cumulative as well, and values above the last bound appear only in "count".
  out += "], \"counts\": [";
  for (size_t i = 0; i < bucket_vars_.size(); ++i) {
    if (i > 0) out += ", ";
    out += bucket_vars_[i].String();
  }
  Appendf(out, "], \"count\": %d, \"sum\": %s}", count_.Value(), sum_.String());
  return out;
}

}  // namespace halvern::metrics
