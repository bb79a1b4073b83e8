#include "app/util/reveal_file.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QUrl>

namespace velmora::util {
namespace {

// How long the file manager may take to take the call before the folder is
// opened instead.
constexpr int kShowItemsTimeoutMs = 3000;

bool OpenFolderOf(const QString& path, const ProcessStarter& start) {
  return start(QStringLiteral("xdg-open"), {QFileInfo(path).absolutePath()});
}

}  // namespace

Pending<bool> revealInFileManager(const QString& path, const ProcessStarter& start, const QDBusConnection& bus) {
  if (path.isEmpty()) return Pending<bool>::Ready(false);
  if (!bus.isConnected()) return Pending<bool>::Ready(OpenFolderOf(path, start));
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString()} << QString();
  Completer<bool> complete;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kShowItemsTimeoutMs));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [watcher, path, start, complete](QDBusPendingCallWatcher*) {
                     watcher->deleteLater();
                     complete(!watcher->isError() || OpenFolderOf(path, start));
                   });
  return complete.pending();
}

}  // namespace velmora::util
