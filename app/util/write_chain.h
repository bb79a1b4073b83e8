// File: app/util/write_chain.h
//
// `WriteChain`: runs asynchronous steps one after another in the order they
// were appended. A step starts once the previous one has finished, whether it
// succeeded or failed; each caller receives its own step's result. Steps that
// have not started when the chain is destroyed never start: they complete
// with ErrGuardGone().
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

#include "app/util/pending.h"

namespace velmora::util {

class WriteChain {
 public:
  template <typename T>
  Pending<T> Append(std::function<Pending<T>()> step) {
    Completer<T> complete;
    tail_ = tail_.Then([alive = QPointer<QObject>(&alive_), step = std::move(step),
                        complete](const halvern::Result<Unit>&) {
      if (alive.isNull()) {
        complete(ErrGuardGone());
        return Pending<Unit>::Ready(Unit());
      }
      Pending<T> running = [&step] {
        try {
          return step();
        } catch (...) {
          return Pending<T>::Ready(pending_internal::FromCurrentException());
        }
      }();
      return running.Then([complete](const halvern::Result<T>& outcome) { complete(outcome); });
    });
    return complete.pending();
  }

 private:
  QObject alive_;
  Pending<Unit> tail_ = Pending<Unit>::Ready(Unit());
};

}  // namespace velmora::util
