/*
 * Keeps one apply step in flight and folds the requests made meanwhile into a single follow-up
 * run.
 */
#include "app/util/coalescer.h"

namespace velmora::util {

void Coalescer::Request() {
  if (applying_) {
    apply_again_ = true;
    return;
  }
  applying_ = true;
  RunOnce();
}

void Coalescer::RunOnce() {
  // Cleared before apply_ is called, so a request made from inside it still counts.
  apply_again_ = false;
  Pending<Unit> run = [this] {
    try {
      return apply_();
    } catch (...) {
      return Pending<Unit>::Ready(pending_internal::FromCurrentException());
    }
  }();
  run.Then(&alive_, [this](const halvern::Result<Unit>&) {
    if (apply_again_) {
      RunOnce();
    } else {
      applying_ = false;
    }
  });
}

}  // namespace velmora::util
