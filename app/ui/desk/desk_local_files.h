// File: app/ui/desk/desk_local_files.h
//
// The local machine's side of the viewer's files: the dialog that picks
// files to send, the user's Downloads folder, and showing a saved file in
// the file manager. The page reaches them through its deps, so tests
// answer them instead. GUI thread only.
#pragma once

#include <QString>
#include <QStringList>

#include "app/util/pending.h"

class QWidget;

namespace velmora::desk {

// The system's open dialog for several existing files; an empty list when
// the user cancels or the dialog goes with its parent.
util::Pending<QStringList> pickLocalFiles(QWidget* parent);

// The user's Downloads folder; empty when the platform reports none.
QString userDownloadsDir();

// Shows path in the file manager; a failure is logged.
void revealLocalPath(const QString& path);

}  // namespace velmora::desk
