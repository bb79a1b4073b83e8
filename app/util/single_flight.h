// File: app/util/single_flight.h
//
// `SingleFlight<T>`: at most one run of an operation at a time. A call while
// one runs answers that run's Pending instead of starting another; once it
// has completed, the next call starts afresh.
#pragma once

#include <QObject>
#include <functional>
#include <optional>

#include "app/util/pending.h"

namespace velmora::util {

template <typename T>
class SingleFlight {
 public:
  Pending<T> Run(const std::function<Pending<T>()>& start) {
    if (running_) return *running_;
    const uint64_t run = ++runs_;
    running_ = start();
    running_->Then(&alive_, [this, run](const halvern::Result<T>&) {
      if (runs_ == run) running_.reset();
    });
    return *running_;
  }

  bool running() const { return running_.has_value(); }

 private:
  QObject alive_;  // drops the clean-up once the SingleFlight is gone
  std::optional<Pending<T>> running_;
  uint64_t runs_ = 0;
};

}  // namespace velmora::util
