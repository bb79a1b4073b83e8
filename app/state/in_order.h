// File: app/state/in_order.h
//
// `RunInOrder`: asynchronous steps 0..count-1, each started once the one
// before has succeeded. The first failure ends the run with that failure.
//
//   RunInOrder(records.size(), [&](size_t i) { return resend(records[i]); });
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "app/util/pending.h"

namespace velmora::state {

inline util::Pending<util::Unit> RunInOrder(size_t count, std::function<util::Pending<util::Unit>(size_t)> step) {
  struct Run {
    size_t count;
    std::function<util::Pending<util::Unit>(size_t)> step;
    util::Completer<util::Unit> done;
    void next(std::shared_ptr<Run> self, size_t i) {
      if (i == count) {
        done(util::Unit());
        return;
      }
      step(i).Then([self, i](const halvern::Result<util::Unit>& r) {
        if (!r.ok()) {
          self->done(r.error());
          return;
        }
        self->next(self, i + 1);
      });
    }
  };
  auto run = std::make_shared<Run>(Run{count, std::move(step), {}});
  util::Pending<util::Unit> result = run->done.pending();
  run->next(run, 0);
  return result;
}

}  // namespace velmora::state
