// File: host/halvern/channel_ui_test_util.h
//
// The window's side of the engine plugin's channels for tests over the real
// bridge: one window (token 0) whose GUI thread is the one that made it,
// listening to the status events, and calls that pump that thread's queue
// until they are answered.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/channel/channel_host.h"
#include "host/channel/lanes.h"
#include "host/channel/main_queue.h"
#include "host/halvern/c_bridge.h"
#include "host/halvern/dispatch.h"
#include "host/halvern/embedded_qv_core.h"
#include "host/halvern/halvern_plugin.h"
#include "host/halvern/route_manager.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"

namespace velmora::core::uitest {

struct Ui {
  // Guards against hangs only.
  static constexpr std::chrono::seconds kWait{90};

  std::shared_ptr<halvern::qvtime::StdClock> clock = std::make_shared<halvern::qvtime::StdClock>();
  std::shared_ptr<channel::ManualMainQueue> main = channel::ManualMainQueue::New(clock);
  std::shared_ptr<EmbeddedQvCore> core;
  std::shared_ptr<channel::Lanes> lanes = std::make_shared<channel::Lanes>(main, clock);
  channel::ChannelHost host{main};
  std::shared_ptr<HalvernPlugin> plugin;

  // seams: the system-TUN start and the routes; null ones take the
  // stand-ins (userspace only, no routes).
  explicit Ui(const std::string& state_dir, DispatchDeps seams = {}) {
    core = EmbeddedQvCore::New({NewCBridgeLibrary(), main, clock, state_dir, nullptr});
    channel::Window& w = host.Open(0);
    if (!seams.routes) seams.routes = std::make_shared<RouteManager>();
    seams.core = core;
    seams.lanes = lanes;
    const halvern::logger::Logf quiet = halvern::logger::FromLines([](std::string_view) {});
    plugin = HalvernPlugin::Register(w.registrar(kRegistrarName), {core, main, lanes, seams.routes, quiet});
    ServeMethodChannel(w.registrar(kRegistrarName), plugin, std::move(seams));
    host.Find(0)->Listen(kEventChannel, {}, [](const channel::Value&) {});
  }
  ~Ui() { (void)core->Down(); }

  std::optional<channel::MethodResult> Call(const std::string& method, channel::Value args = {}) {
    auto out = std::make_shared<std::optional<channel::MethodResult>>();
    host.Find(0)->InvokeMethod(kMethodChannel, {method, std::move(args)},
                               [out](const channel::MethodResult& r) { *out = r; });
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!out->has_value() && std::chrono::steady_clock::now() < end) Pump();
    return *out;
  }
  std::string Text(const std::string& method, channel::Value args = {}) {
    std::optional<channel::MethodResult> r = Call(method, std::move(args));
    const std::string* s = r ? r->value.As<std::string>() : nullptr;
    return s != nullptr ? *s : "";
  }
  // Runs what the GUI thread has queued, then rests a moment.
  void Pump() {
    main->RunPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

}  // namespace velmora::core::uitest
