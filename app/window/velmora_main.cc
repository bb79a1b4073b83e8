// The Velmora app: the runner's windows, tray and engine with the app's own
// root in every window.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/halvern/launch_options.h"
#include "app/services/update/release_manifest.h"
#include "app/window/entry.h"
#include "host/runner/app_main.h"
#include "host/runner/await_update.h"
#include "host/runner/bench_marks.h"
#include "host/runner/command_line.h"
#include "host/runner/headless.h"
#include "host/runner/helper_socket.h"
#include "host/runner/launch_at_login.h"

namespace {

// The app's own flags, for --help.
std::string AppOptionsHelp() {
  const std::string control = velmora::bridge::BuiltInControlURL();
  return "  --control-url URL      the coordination server" + (control.empty() ? "" : " (default: " + control + ")") +
         "\n"
         "  --extra-ca PEM         also trust the certificate authorities in this PEM file\n"
         "  --oauth-config FILE    the service's OAuth configuration\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> answered = velmora::runner::AnswerHelpOrVersion(
          std::vector<std::string_view>(argv + 1, argv + argc), {velmora::update::kAppVersion, AppOptionsHelp()})) {
    return *answered;
  }
  // The relauncher of an update, started by the app host as this program.
  if (const std::optional<pid_t> updating = velmora::runner::AwaitUpdatePid(argc, argv)) {
    return velmora::runner::AwaitUpdateAndRelaunch(*updating);
  }
  // The app host without the UI application, driven from standard input.
  for (int i = 1; i < argc; i++) {
    if (std::string_view(argv[i]) == velmora::runner::kNoUiFlag) return velmora::runner::RunHeadless(argc, argv);
  }
  // The runner's own flags; the rest are the app's.
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; i++) {
    const std::string_view a = argv[i];
    if (const int n = velmora::runner::HelperSocketArgs(a)) {
      i += n - 1;
    } else if (a != velmora::runner::kLaunchedAtLoginFlag && a != velmora::runner::kBenchExitFlag) {
      args.push_back(a);
    }
  }
  halvern::Result<velmora::bridge::LaunchOptions> options = velmora::bridge::ParseLaunchOptions(args);
  if (!options.ok()) {
    std::fprintf(stderr, "velmora: %s\nusage: velmora [--control-url URL] [--extra-ca PEM] [--oauth-config FILE]"
                 " [--helper-socket PATH]\n",
                 options.error().Message().c_str());
    return 2;
  }
  velmora::window::AppEntry entry(*options);
  return velmora::runner::RunVelmora(
      argc, argv, nullptr,
      {[&entry](velmora::runner::WindowHost& windows, velmora::runner::TrayBackend& tray,
                std::shared_ptr<velmora::channel::MainQueue> main) { entry.Started(windows, tray, std::move(main)); }});
}
