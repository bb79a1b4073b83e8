#include "app/ui/remote_desktop/system_launcher.h"

#include <QDesktopServices>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include "app/util/file_actions.h"

namespace velmora::remote_desktop {

bool DesktopLauncher::openUrl(const QString& url) {
  // Without a display xdg-open answers no scheme handler at all.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return false;
  const QUrl parsed(url, QUrl::StrictMode);
  if (parsed.isValid()) return QDesktopServices::openUrl(parsed);
  return util::StartDetached(QStringLiteral("xdg-open"), {url});
}

util::Pending<ProgramOutcome> DesktopLauncher::run(const QString& program, const QStringList& arguments,
                                                   std::chrono::milliseconds limit) {
  util::Completer<ProgramOutcome> complete;
  auto* process = new QProcess();
  auto* timer = new QTimer(process);
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, process, [process, complete, program] {
    complete(halvern::Error::New(program.toStdString() + " timed out"));
    process->kill();
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, complete, program](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    complete(halvern::Error::New("could not start " + program.toStdString()));
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::finished, process, [process, complete](int code, QProcess::ExitStatus status) {
    complete(ProgramOutcome{status == QProcess::NormalExit ? code : -1,
                            QString::fromUtf8(process->readAllStandardOutput()),
                            QString::fromUtf8(process->readAllStandardError())});
    process->deleteLater();
  });
  process->setStandardInputFile(QProcess::nullDevice());
  process->start(program, arguments);
  timer->start(limit);
  return complete.pending();
}

bool DesktopLauncher::start(const QString& program, const QStringList& arguments) {
  return util::StartDetached(program, arguments);
}

}  // namespace velmora::remote_desktop
