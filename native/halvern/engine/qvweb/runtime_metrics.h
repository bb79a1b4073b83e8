// File: qvweb/runtime_metrics.h
//
// The runtime-metrics debug pages over a catalogue of named process
// metrics: each metric is an unsigned integer, a real or a histogram, named
// by a slash-separated path with its unit after a colon.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "net/httpapi/httpapi.h"

namespace halvern::qvweb {

enum class MetricKind { kBad = 0, kUint64 = 1, kFloat64 = 2, kHistogram = 3 };

struct RuntimeMetricDesc {
  std::string name;
  std::string description;
  MetricKind kind = MetricKind::kBad;
  bool cumulative = false;
};

struct Histogram {
  std::vector<uint64_t> counts;
  std::vector<double> buckets;  // boundaries: one more than counts
};

using RuntimeMetricValue = std::variant<std::monostate, uint64_t, double, Histogram>;

class RuntimeMetricsSource {
 public:
  virtual ~RuntimeMetricsSource() = default;
  // Sorted by name; fixed for the source's life.
  virtual const std::vector<RuntimeMetricDesc>& Descs() const = 0;
  // The values of catalogue metrics, read together.
  virtual std::vector<RuntimeMetricValue> Read(const std::vector<std::string>& names) const = 0;
};

// This process's metrics: tasks, heap and processor time.
std::shared_ptr<const RuntimeMetricsSource> ProcessMetrics();

// Serves "/debug/runtime-metrics" and the paths below it from src.
httpapi::Handler RuntimeMetricsHandler(std::shared_ptr<const RuntimeMetricsSource> src);

}  // namespace halvern::qvweb
