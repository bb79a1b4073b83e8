// File: app/util/reveal_file.h
//
// Shows a file in the desktop's file manager: the file manager's D-Bus call
// org.freedesktop.FileManager1.ShowItems selects it in its folder; where no
// file manager answers, the folder is opened with "xdg-open". The answer is
// false for an empty path or when neither way could be started.
#pragma once

#include <QDBusConnection>
#include <QString>

#include "app/util/file_actions.h"
#include "app/util/pending.h"

namespace velmora::util {

Pending<bool> revealInFileManager(const QString& path, const ProcessStarter& start = StartDetached,
                                  const QDBusConnection& bus = QDBusConnection::sessionBus());

}  // namespace velmora::util
