#include "host/runner/app_main.h"

#include <QApplication>
#include <QStringList>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/channel/lanes.h"
#include "host/channel/qt_main_queue.h"
#include "host/halvern/accessibility.h"
#include "host/halvern/desk/wiring/desk_wiring.h"
#include "host/halvern/embedded_qv_core.h"
#include "host/halvern/helper_route_manager.h"
#include "host/halvern/helper_state_dir_repair.h"
#include "host/halvern/helper_system_tun_road.h"
#include "host/halvern/helper_update_service.h"
#include "host/halvern/proxy_bypass.h"
#include "host/halvern/system_helper.h"
#include "host/halvern/state_dir.h"
#include "host/halvern/x11_accessibility.h"
#include "host/helper_client/helper_manager.h"
#include "host/runner/await_update.h"
#include "host/runner/bench_marks.h"
#include "host/runner/helper_socket.h"
#include "host/runner/launch_at_login.h"
#include "host/runner/single_instance.h"
#include "host/runner/tray.h"
#include "host/runner/window_host.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"

namespace velmora::runner {
namespace {

// System-TUN mode through the privileged helper: the start, the routes the
// status documents drive, the desktop's proxy bypass and the state
// directory's repair; the installation of updates and the registration of
// the helper's unit.
core::DispatchDeps SystemTunSeams(const std::shared_ptr<halvern::qvtime::Clock>& clock,
                                  const std::shared_ptr<channel::MainQueue>& main, const halvern::logger::Logf& logf,
                                  const std::string& helper_socket) {
  const auto log = [logf](const std::string& line) { logf("%s", line); };
  std::shared_ptr<core::SystemHelper> helper = core::SharedSystemHelper();
  core::DispatchDeps seams;
  const auto bypass = [log](const std::vector<std::string>& prefixes) {
    core::ConfigureProxyBypass(prefixes, {"/usr/bin/gsettings", log});
  };
  seams.routes = std::make_shared<core::HelperRouteManager>(core::RouteManagerDeps{helper, clock, bypass, {}, {}, log});
  seams.system_tun = std::make_shared<core::HelperSystemTunRoad>(helper);
  seams.repair = std::make_shared<core::HelperStateDirRepair>(core::StateDirRepairOptions{helper, "/usr/bin/pkexec",
                                                                                          "/usr/bin/chown", log});
  seams.updates = std::make_shared<core::HelperUpdateService>(core::HelperUpdateDeps{.log = log});
  std::unique_ptr<helper::ServiceManager> services =
      helper_socket.empty() ? helper::NewSystemdServiceManager() : helper::NewDirectServiceManager(helper_socket);
  seams.installer = std::make_shared<core::ServiceManagerInstaller>(std::move(services), main);
  seams.accessibility = PostEventPermission();
  return seams;
}

}  // namespace

std::function<core::AccessibilityRequest()> PostEventPermission() {
  std::shared_ptr<core::FlagStore> flags = core::NewQSettingsFlagStore();
  return [flags] { return core::RequestAccessibilityPostEventAccess(core::DisplayHasXTest, *flags); };
}

int RunVelmora(int argc, char** argv, std::shared_ptr<core::BridgeLibrary> library, AppHooks hooks) {
  // The relauncher of an update opens no window.
  if (std::optional<pid_t> updating = AwaitUpdatePid(argc, argv)) return AwaitUpdateAndRelaunch(*updating);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("velmora"));
  // The menu entry's name (velmora.desktop): Wayland compositors match windows to it by this.
  QApplication::setDesktopFileName(QStringLiteral("velmora"));
  QApplication::setQuitOnLastWindowClosed(false);
  const QStringList args = QApplication::arguments();
  const bool at_login = args.contains(QString::fromLatin1(kLaunchedAtLoginFlag));
  const bool bench = args.contains(QString::fromLatin1(kBenchExitFlag));

  const QString socket = InstanceSocketPath();
  if (HandOffToRunningInstance(socket)) return 0;

  halvern::logger::Logf logf = halvern::logger::FromLines(halvern::logger::StdLog);
  const std::string helper_socket = HelperSocketPath(args);
  if (!helper_socket.empty()) {
    helper::HelperManager::UseHandStartedHelper(helper_socket);
    logf("velmora: using the helper started by hand on %s", helper_socket);
  }
  auto clock = std::make_shared<halvern::qvtime::StdClock>();
  std::shared_ptr<channel::MainQueue> main = channel::NewQtMainQueue(clock);
  if (!main) {
    std::fprintf(stderr, "velmora: no event queue for the GUI thread\n");
    return 1;
  }
  std::shared_ptr<core::EmbeddedQvCore> core;
  if (library) {
    core = core::EmbeddedQvCore::New({library, main, clock, core::PrepareStateDir(), nullptr, nullptr, logf});
  } else {
    core::EmbeddedQvCore::InstallShared(main, desk::DeskWiring::New({.main = main, .clock = clock, .logf = logf}));
    core = core::EmbeddedQvCore::Shared();
  }
  auto lanes = std::make_shared<channel::Lanes>(main, clock);

  // Made before the windows, so that it outlives the app's root in the main
  // window, whose tray controller lets go of it when it goes.
  std::unique_ptr<TrayBackend> backend = NewSystemTray();
  LaunchAtLoginOptions launch{AutostartEntryPath(), QApplication::applicationFilePath(), at_login, logf};
  WindowHost windows({main, core, lanes, SystemTunSeams(clock, main, logf, helper_socket), launch, logf});
  if (hooks.started) hooks.started(windows, *backend, main);
  SingleInstance instance(socket, [&windows] { windows.RaiseIfNoneVisible(); });
  if (!instance.Listen()) logf("velmora: cannot listen on %s; later launches start apart", socket.toStdString());
  std::unique_ptr<BenchMarks> marks;
  if (bench) marks = std::make_unique<BenchMarks>(windows.main_window(), core);
  if (!at_login) windows.ShowMain();

  std::unique_ptr<AppTray> tray;
  if (!hooks.started) {
    tray = std::make_unique<AppTray>(*backend, core,
                                     AppTray::Actions{[&windows] { windows.ShowMain(); }, [] { QApplication::quit(); }});
  }
  const int rc = QApplication::exec();
  // The engine's tasks run on threads of their own and the core is never
  // destroyed: stopped here, none is still relaying or dialling while the
  // end of the process tears down the globals it uses.
  (void)core->Down();
  return rc;
}

}  // namespace velmora::runner
