// File: app/util/test_wait.h
//
// For tests: runs the GUI thread's event loop until a Pending completes
// (or a time limit passes, which only guards against a hang), or until a
// condition holds, and runs what is queued on it without waiting.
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

// Runs the event loop until `done` holds or `limit` passes; whether it holds.
template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

// What `pending` came to, or an error when it had not within `limit`.
template <typename T>
halvern::Result<T> ResultWithin(const Pending<T>& pending, std::chrono::milliseconds limit) {
  (void)WaitUntil([&] { return pending.done(); }, limit);
  return pending.done() ? *pending.outcome() : halvern::Result<T>(halvern::Error::New("no answer within the wait"));
}

}  // namespace velmora::util
