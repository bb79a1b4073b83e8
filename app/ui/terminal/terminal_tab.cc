#include "app/ui/terminal/terminal_tab.h"

#include <QRegularExpression>
#include <QStringList>

namespace velmora::terminal {

QString DirectoryLabel(const QString& cwd) {
  QString trimmed = cwd;
  while (!trimmed.isEmpty() && (trimmed.endsWith('/') || trimmed.endsWith('\\'))) trimmed.chop(1);
  if (trimmed.isEmpty()) return cwd.left(1);
  if (trimmed.size() == 2 && trimmed[0].isLetter() && trimmed[1] == ':') return trimmed + '\\';
  const QString last = trimmed.split(QRegularExpression("[/\\\\]")).last();
  return last.isEmpty() ? cwd : last;
}

QString TerminalTab::displayTitle() const {
  if (!cwd || cwd->isEmpty()) return title;
  return DirectoryLabel(*cwd);
}

QString TerminalTab::tooltip() const {
  if (!cwd || cwd->isEmpty()) return title;
  return title + " · " + *cwd;
}

}  // namespace velmora::terminal
