// velmora over a fake bridge, for bench/ui_startup: the app's own start-up,
// with its real root, without the engine's.
#include <memory>

#include "app/window/entry.h"
#include "host/halvern/fakebridge/fake_bridge.h"
#include "host/runner/app_main.h"

int main(int argc, char** argv) {
  velmora::window::AppEntry entry({});
  return velmora::runner::RunVelmora(
      argc, argv, std::make_shared<velmora::core::FakeBridgeLibrary>(),
      {[&entry](velmora::runner::WindowHost& windows, velmora::runner::TrayBackend& tray,
                std::shared_ptr<velmora::channel::MainQueue> main) { entry.Started(windows, tray, std::move(main)); }});
}
