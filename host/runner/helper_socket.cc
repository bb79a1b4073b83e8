/*
 * Looks for the helper socket's path in the arguments from left to right, so the first usable flag
 * wins, and falls back to the application setting.
 */
#include "host/runner/helper_socket.h"

#include <QSettings>

namespace velmora::runner {

int HelperSocketArgs(std::string_view arg) {
  const std::string_view flag = kHelperSocketFlag;
  if (arg == flag) return 2;
  return arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=' ? 1 : 0;
}

std::string HelperSocketPath(const QStringList& args) {
  const QString flag = QString::fromLatin1(kHelperSocketFlag);
  for (qsizetype i = 0; i < args.size(); i++) {
    // A trailing flag with no path after it matches neither test, so the setting still decides.
    if (args[i] == flag && i + 1 < args.size()) return args[i + 1].toStdString();
    if (args[i].startsWith(flag + QLatin1Char('='))) return args[i].mid(flag.size() + 1).toStdString();
  }
  return QSettings().value(QString::fromLatin1(kHelperSocketSetting)).toString().toStdString();
}

}  // namespace velmora::runner
