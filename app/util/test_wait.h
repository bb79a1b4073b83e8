// File: app/util/test_wait.h
//
// For tests: runs the GUI thread's event loop until a Pending completes
// (or a time limit passes, which only guards against a hang), and runs what
// is queued on it without waiting.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <chrono>
#include <optional>

#include "app/util/pending.h"

namespace velmora::util {

// Runs the events queued now (and those they queue) until none are left.
inline void RunQueued() {
  for (int i = 0; i < 100; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

template <typename T>
std::optional<halvern::Result<T>> WaitFor(const Pending<T>& pending,
                                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pending.done() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!pending.done()) QThread::msleep(1);
  }
  if (!pending.done()) return std::nullopt;
  return *pending.outcome();
}

}  // namespace velmora::util
