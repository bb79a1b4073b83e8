// velmora with one child window to open once the node runs, in any build:
// the viewer app of scripts/desk-viewer-demo. --open-window is a
// development option that release builds refuse; this program is velmora's
// own start-up with that request and nothing more.
//
//   velmora_open_window KIND:HOST [velmora's options...]
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/bridge/halvern/launch_options.h"
#include "app/window/entry.h"
#include "host/runner/app_main.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velmora_open_window desk|ssh|file-browser:HOST [velmora's options...]\n");
    return 2;
  }
  const std::vector<std::string_view> args(argv + 2, argv + argc);
  halvern::Result<velmora::bridge::LaunchOptions> options = velmora::bridge::ParseLaunchOptions(args);
  if (!options.ok()) {
    std::fprintf(stderr, "velmora_open_window: %s\n", options.error().Message().c_str());
    return 2;
  }
  options->openWindow = argv[1];
  velmora::window::AppEntry entry(*options);
  return velmora::runner::RunVelmora(
      argc, argv, nullptr,
      {[&entry](velmora::runner::WindowHost& windows, velmora::runner::TrayBackend& tray,
                std::shared_ptr<velmora::channel::MainQueue> main) { entry.Started(windows, tray, std::move(main)); }});
}
