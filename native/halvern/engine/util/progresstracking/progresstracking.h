// File: util/progresstracking/progresstracking.h
//
// A body reader that reports how much was read, at most once per interval and
// once more when the source ends or fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "net/httpapi/httpapi.h"
#include "qvtime/clock.h"

namespace halvern::progresstracking {

// Called with the total read so far and the read's error (nil while going).
using ProgressFunc = std::function<void(int64_t total, const Error& err)>;

class Reader final : public httpapi::Body {
 public:
  Reader(std::shared_ptr<httpapi::Body> source, Duration interval, ProgressFunc onProgress,
         std::shared_ptr<qvtime::Clock> clock = std::make_shared<qvtime::StdClock>());

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Close() override { return source_->Close(); }
  int64_t totalRead() const { return totalRead_; }

 private:
  std::shared_ptr<httpapi::Body> source_;
  Duration interval_;
  ProgressFunc onProgress_;
  std::shared_ptr<qvtime::Clock> clock_;
  Time lastTracked_;
  bool tracked_ = false;
  int64_t totalRead_ = 0;
};

}  // namespace halvern::progresstracking
