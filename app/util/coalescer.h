// File: app/util/coalescer.h
//
// `Coalescer`: runs an asynchronous apply step for requests, one run at a
// time; any number of requests made during a run cause exactly one more run
// after it. A failed run counts as finished (the step reports its own
// failures). Dropped with its owner: no run starts after destruction.
#pragma once

#include <QObject>
#include <functional>

#include "app/util/pending.h"

namespace velmora::util {

class Coalescer {
 public:
  explicit Coalescer(std::function<Pending<Unit>()> apply) : apply_(std::move(apply)) {}

  void Request();

  bool applying() const { return applying_; }

 private:
  void RunOnce();

  std::function<Pending<Unit>()> apply_;
  bool applying_ = false;
  bool apply_again_ = false;
  QObject alive_;
};

}  // namespace velmora::util
