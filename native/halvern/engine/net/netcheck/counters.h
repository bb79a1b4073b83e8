// File: net/netcheck/counters.h
//
// The package's counters, in one place so that moving them onto the
// process's client metrics changes this file alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace halvern::netcheck {

class Counter {
 public:
  explicit constexpr Counter(std::string_view name) : name_(name) {}
  void Add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }
  std::string_view Name() const { return name_; }

 private:
  const std::string_view name_;
  std::atomic<int64_t> v_{0};
};

Counter& MetricReport();
Counter& MetricReportFull();
Counter& MetricReportError();
Counter& MetricSTUNSend4();
Counter& MetricSTUNSend6();
Counter& MetricSTUNRecv4();
Counter& MetricSTUNRecv6();
Counter& MetricHTTPSMeasure();

}  // namespace halvern::netcheck
