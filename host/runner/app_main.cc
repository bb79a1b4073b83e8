#include "host/runner/app_main.h"

#include <QApplication>
#include <QStringList>

#include <cstdio>
#include <memory>

#include "host/channel/lanes.h"
#include "host/channel/qt_main_queue.h"
#include "host/halvern/embedded_qv_core.h"
#include "host/halvern/state_dir.h"
#include "host/runner/bench_marks.h"
#include "host/runner/launch_at_login.h"
#include "host/runner/single_instance.h"
#include "host/runner/tray.h"
#include "host/runner/window_host.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"

namespace velmora::runner {

int RunVelmora(int argc, char** argv, std::shared_ptr<core::BridgeLibrary> library) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("velmora"));
  QApplication::setQuitOnLastWindowClosed(false);
  const QStringList args = QApplication::arguments();
  const bool at_login = args.contains(QString::fromLatin1(kLaunchedAtLoginFlag));
  const bool bench = args.contains(QString::fromLatin1(kBenchExitFlag));

  const QString socket = InstanceSocketPath();
  if (HandOffToRunningInstance(socket)) return 0;

  halvern::logger::Logf logf = halvern::logger::FromLines(halvern::logger::StdLog);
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
    core::EmbeddedQvCore::InstallShared(main);
    core = core::EmbeddedQvCore::Shared();
  }
  auto lanes = std::make_shared<channel::Lanes>(main, clock);

  LaunchAtLoginOptions launch{AutostartEntryPath(), QApplication::applicationFilePath(), at_login, logf};
  WindowHost windows({main, core, lanes, {}, launch, logf});
  SingleInstance instance(socket, [&windows] { windows.RaiseIfNoneVisible(); });
  if (!instance.Listen()) logf("velmora: cannot listen on %s; later launches start apart", socket.toStdString());
  std::unique_ptr<BenchMarks> marks;
  if (bench) marks = std::make_unique<BenchMarks>(windows.main_window(), core);
  if (!at_login) windows.ShowMain();

  std::unique_ptr<TrayBackend> backend = NewSystemTray();
  AppTray tray(*backend, core, {[&windows] { windows.ShowMain(); }, [] { QApplication::quit(); }});
  return QApplication::exec();
}

}  // namespace velmora::runner
