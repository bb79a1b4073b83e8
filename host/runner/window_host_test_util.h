// File: host/runner/window_host_test_util.h
//
// For tests that need a real WindowHost: an offscreen host over a fake
// engine core, with the queue, lanes and state folder it runs on.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>

#include <memory>

#include "host/channel/lanes.h"
#include "host/channel/main_queue.h"
#include "host/channel/qt_main_queue.h"
#include "host/halvern/embedded_qv_core.h"
#include "host/halvern/fakebridge/fake_bridge.h"
#include "host/runner/window_host.h"
#include "host/testing/temp_dir.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"

namespace velmora::runner {

struct WindowHostBed : ::testing::Test {
  hosttest::TempDir tmp{"windows"};
  std::shared_ptr<halvern::qvtime::StdClock> clock = std::make_shared<halvern::qvtime::StdClock>();
  std::shared_ptr<channel::MainQueue> main = channel::NewQtMainQueue(clock);
  std::shared_ptr<core::FakeBridgeLibrary> library = std::make_shared<core::FakeBridgeLibrary>();
  std::shared_ptr<core::EmbeddedQvCore> core =
      core::EmbeddedQvCore::New({library, main, clock, tmp.path().string(), nullptr});
  std::shared_ptr<channel::Lanes> lanes = std::make_shared<channel::Lanes>(main, clock);
  halvern::logger::Logf logf = halvern::logger::FromLines([](std::string_view) {});

  // The queue's wake notifier goes by deleteLater, which needs one more turn
  // of the event loop than a test gives it.
  ~WindowHostBed() override {
    lanes.reset();
    core.reset();
    main.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  std::unique_ptr<WindowHost> MakeHost() {
    return std::make_unique<WindowHost>(WindowHost::Options{
        main, core, lanes, {}, {(tmp / "velmora.desktop").c_str(), "/usr/bin/velmora", false, logf}, logf});
  }
};

}  // namespace velmora::runner
