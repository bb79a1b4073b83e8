// File: app/util/reveal_file.h
//
// Shows a file in the desktop's file manager: the file manager's D-Bus call
// org.freedesktop.FileManager1.ShowItems selects it in its folder; where no
// file manager answers, the folder is opened with "xdg-open". The answer is
// false for an empty path or when neither way could be started.
#pragma once

#include <QString>
#include <functional>

#include "app/util/file_actions.h"
#include "app/util/pending.h"

namespace velmora::util {

// Asks the file manager to show the item with this file URL; true when it
// took the call.
using ShowItems = std::function<Pending<bool>(const QString& fileUrl)>;

// org.freedesktop.FileManager1.ShowItems on the session bus.
Pending<bool> ShowItemsOverDBus(const QString& fileUrl);

Pending<bool> revealInFileManager(const QString& path, const ProcessStarter& start = StartDetached,
                                  const ShowItems& show = ShowItemsOverDBus);

}  // namespace velmora::util
