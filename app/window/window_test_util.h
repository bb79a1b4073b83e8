// File: app/window/window_test_util.h
//
// For the window tests: a real WindowHost (offscreen, fake engine core) with
// the registry and channel hub over it, and the engine plugin of every
// window played by a FakeChannelHost that `Halvern` calls.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <memory>
#include <thread>

#include "app/bridge/halvern/halvern.h"
#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/window/window_registry.h"
#include "host/runner/window_host.h"
#include "host/runner/window_host_test_util.h"

namespace velmora::window {

struct WindowFixture : runner::WindowHostBed {
  bridge::testing::FakeChannelHost fake;
  std::unique_ptr<runner::WindowHost> host = MakeHost();
  WindowRegistry windows{*host, main};
  WindowChannelHub hub{main};

  WindowFixture() {
    for (int64_t token = 0; token < 16; token++) fake.Open(token);
    bridge::Halvern::Attach(fake.host(), "");
  }
  // Windows go before the client they call.
  ~WindowFixture() override {
    host.reset();
    bridge::Halvern::Attach(nullptr, "");
  }

  // Runs both queues until done() holds; a hang guard, not a timing check.
  template <typename F>
  bool PumpUntil(F done, std::chrono::seconds guard = std::chrono::seconds(30)) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      fake.RunPending();
      if (std::chrono::steady_clock::now() - start > guard) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Lets queued work run for a few turns.
  void Settle() {
    for (int i = 0; i < 20; i++) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      fake.RunPending();
    }
  }
};

}  // namespace velmora::window
