/*
 * Opens a file dialog whose answer arrives later through a pending value, asks Qt for the
 * Downloads folder, and has the file manager show a path, logging a warning if it could not.
 */
#include "app/ui/desk/desk_local_files.h"

#include <QFileDialog>
#include <QStandardPaths>

#include "app/util/logger.h"
#include "app/util/reveal_file.h"

namespace velmora::desk {

util::Pending<QStringList> pickLocalFiles(QWidget* parent) {
  util::Completer<QStringList> done;
  auto* dialog = new QFileDialog(parent);
  // The dialog frees itself once closed, so nothing here keeps a pointer to it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
    done(result == QDialog::Accepted ? dialog->selectedFiles() : QStringList());
  });
  // A dialog closed with its parent never finishes.
  QObject::connect(dialog, &QObject::destroyed, [done] { done(QStringList()); });
  // open() returns at once, so the caller holds the pending value before the user has chosen.
  dialog->open();
  return done.pending();
}

QString userDownloadsDir() { return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation); }

void revealLocalPath(const QString& path) {
  util::revealInFileManager(path).Then([path](const halvern::Result<bool>& shown) {
    if (!shown.ok() || !*shown) util::Log().Warning("[desk] could not show " + path.toStdString());
  });
}

}  // namespace velmora::desk
