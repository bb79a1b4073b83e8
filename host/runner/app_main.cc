#include "host/runner/app_main.h"

#include <QApplication>
#include <QStringList>

#include <cstdio>
#include <memory>

#include "host/channel/lanes.h"
#include "host/channel/qt_main_queue.h"
#include "host/halvern/embedded_qv_core.h"
#include "host/runner/launch_at_login.h"
#include "host/runner/single_instance.h"
#include "host/runner/tray.h"
#include "host/runner/window_host.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"

namespace velmora::runner {

int RunVelmora(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("velmora"));
  QApplication::setQuitOnLastWindowClosed(false);
  const bool at_login = QApplication::arguments().contains(QString::fromLatin1(kLaunchedAtLoginFlag));

  const QString socket = InstanceSocketPath();
  if (HandOffToRunningInstance(socket)) return 0;

  halvern::logger::Logf logf = halvern::logger::FromLines(halvern::logger::StdLog);
  auto clock = std::make_shared<halvern::qvtime::StdClock>();
  std::shared_ptr<channel::MainQueue> main = channel::NewQtMainQueue(clock);
  if (!main) {
    std::fprintf(stderr, "velmora: no event queue for the GUI thread\n");
    return 1;
  }
  core::EmbeddedQvCore::InstallShared(main);
  std::shared_ptr<core::EmbeddedQvCore> core = core::EmbeddedQvCore::Shared();
  auto lanes = std::make_shared<channel::Lanes>(main, clock);

  WindowHost windows({main, core, lanes, {}, {AutostartEntryPath(), QApplication::applicationFilePath(), at_login, logf},
                      logf});
  SingleInstance instance(socket, [&windows] { windows.RaiseIfNoneVisible(); });
  if (!instance.Listen()) logf("velmora: cannot listen on %s; later launches start apart", socket.toStdString());
  if (!at_login) windows.ShowMain();

  std::unique_ptr<TrayBackend> backend = NewSystemTray();
  AppTray tray(*backend, core, {[&windows] { windows.ShowMain(); }, [] { QApplication::quit(); }});
  return QApplication::exec();
}

}  // namespace velmora::runner
