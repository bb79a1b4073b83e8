// File: host/runner/runner_test_util.h
//
// For the app's tests: channel calls answered on a Qt event loop of the
// test's thread.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "host/channel/channel_host.h"

namespace velmora::runner {

// Processes events until done() holds; a hang guard, not a timing check.
template <typename F>
bool PumpUntil(F done, std::chrono::seconds guard = std::chrono::seconds(30)) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (std::chrono::steady_clock::now() - start > guard) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline channel::MethodResult CallAndWait(channel::Window& w, const std::string& channel_name,
                                         const std::string& method, channel::Value args = {}) {
  auto result = std::make_shared<std::optional<channel::MethodResult>>();
  w.InvokeMethod(channel_name, {method, std::move(args)}, [result](const channel::MethodResult& r) { *result = r; });
  EXPECT_TRUE(PumpUntil([&] { return result->has_value(); })) << method << ": no reply";
  return result->value_or(channel::MethodResult::Error("test", "no reply"));
}

}  // namespace velmora::runner
