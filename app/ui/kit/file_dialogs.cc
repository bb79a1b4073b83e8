/*
 * Shows the system's file dialogs without blocking and hands the result back through a Pending, or
 * takes the answer from a script file in development builds. Both dialog methods look for a script
 * first and only then build a QFileDialog, which Run() wires to a Completer and opens. An absent
 * path stands for every way of not choosing a file.
 */
#include "app/ui/kit/file_dialogs.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <QStandardPaths>
#include <QWidget>

#include <cstdlib>
#include <utility>

namespace velmora::kit {
namespace {

using util::Completer;
using util::Pending;

// Opens a dialog without blocking; answers the selected file, or none.
Pending<ChosenPath> Run(QFileDialog* dialog) {
  Completer<ChosenPath> done;
  // Closing deletes the dialog, so nobody has to own it after Run returns.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty()) {
      done(ChosenPath(files.first().toStdString()));
    } else {
      done(ChosenPath());
    }
  });
  // A dialog closed with its parent never finishes: answer none then.
  QObject::connect(dialog, &QObject::destroyed, [done] { done(ChosenPath()); });
  dialog->open();
  return done.pending();
}

std::optional<std::string> ScriptPath() {
#ifdef HALVERN_DEVELOPMENT
  // An empty variable counts as unset, so the real dialog is shown.
  if (const char* path = std::getenv("VELMORA_TEST_DIALOGS"); path != nullptr && *path != '\0') return path;
#endif
  return std::nullopt;
}

class SystemDialogs final : public FileDialogs {
 public:
  Pending<ChosenPath> openFile(QWidget* parent) override {
    if (const std::optional<std::string> script = ScriptPath()) {
      return Pending<ChosenPath>::Ready(TakeScriptedAnswer(*script));
    }
    auto* dialog = new QFileDialog(parent);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    return Run(dialog);
  }

  Pending<ChosenPath> saveFile(QWidget* parent, const QString& suggestedName) override {
    if (const std::optional<std::string> script = ScriptPath()) {
      return Pending<ChosenPath>::Ready(TakeScriptedAnswer(*script));
    }
    const QDir folder(DefaultSaveFolder());
    auto* dialog = new QFileDialog(parent);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setDirectory(folder);
    // A bare name would be taken in the process's working folder.
    dialog->selectFile(folder.filePath(suggestedName));
    return Run(dialog);
  }
};

}  // namespace

QString DefaultSaveFolder() {
  // The dialog shows the working folder for one that does not exist.
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (!downloads.isEmpty() && QDir(downloads).exists()) return downloads;
  return QDir::homePath();
}

ChosenPath TakeScriptedAnswer(const std::string& script) {
  QFile file(QString::fromStdString(script));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray all = file.readAll();
  file.close();
  if (all.isEmpty()) return std::nullopt;
  const qsizetype end = all.indexOf('\n');
  // "a.pdf\nb.pdf\n" gives the line "a.pdf" and leaves "b.pdf\n"; a last line without a newline is
  // taken whole and leaves an empty file.
  const QByteArray line = end < 0 ? all : all.left(end);
  const QByteArray rest = end < 0 ? QByteArray() : all.mid(end + 1);
  // The rest is written back before the answer is judged, so a "-" or blank line is used up too.
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(rest);
  const std::string answer = line.trimmed().toStdString();
  if (answer.empty() || answer == "-") return std::nullopt;
  return answer;
}

FileDialogs& FileDialogs::System() {
  static SystemDialogs dialogs;
  return dialogs;
}

}  // namespace velmora::kit
