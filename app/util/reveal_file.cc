/*
 * Asks the desktop's file manager over D-Bus to select a file, and starts xdg-open on its folder
 * when that yields an error or false. Both steps are passed in as functions, so a caller can
 * replace them.
 */
#include "app/util/reveal_file.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFileInfo>
#include <QUrl>

namespace velmora::util {
namespace {

// How long the file manager may take to take the call before the folder is
// opened instead.
constexpr int kShowItemsTimeoutMs = 3000;

}  // namespace

Pending<bool> ShowItemsOverDBus(const QString& fileUrl) {
  const QDBusConnection bus = QDBusConnection::sessionBus();
  // Without a session bus the answer is an immediate false, which leads the caller to the folder
  // fallback.
  if (!bus.isConnected()) return Pending<bool>::Ready(false);
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{fileUrl} << QString();
  Completer<bool> complete;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kShowItemsTimeoutMs));
  // The watcher has no parent and frees itself, deferred because its own signal is still being
  // delivered.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, complete](auto*) {
    watcher->deleteLater();
    complete(!watcher->isError());
  });
  return complete.pending();
}

Pending<bool> revealInFileManager(const QString& path, const ProcessStarter& start, const ShowItems& show) {
  if (path.isEmpty()) return Pending<bool>::Ready(false);
  const QFileInfo file(path);
  return show(QUrl::fromLocalFile(file.absoluteFilePath()).toString(QUrl::FullyEncoded))
      .Then([folder = file.absolutePath(), start](const halvern::Result<bool>& shown) {
        return (shown.ok() && *shown) || start(QStringLiteral("xdg-open"), {folder});
      });
}

}  // namespace velmora::util
