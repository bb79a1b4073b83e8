/*
 * Hands texts to the clipboard and files to the desktop, answering false on failure.
 */
#include "app/util/file_actions.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>

namespace velmora::util {

bool StartDetached(const QString& program, const QStringList& arguments) {
  return QProcess::startDetached(program, arguments);
}

bool copyToClipboard(const QString& text) {
  if (text.isEmpty()) return false;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return false;
  clipboard->setText(text, QClipboard::Clipboard);
  return true;
}

bool openFileWithDefaultApp(const QString& path, const ProcessStarter& start) {
  if (path.isEmpty()) return false;
  // The path is one element of the argument vector, so spaces and shell characters in it need no
  // quoting.
  return start(QStringLiteral("xdg-open"), {path});
}

}  // namespace velmora::util
