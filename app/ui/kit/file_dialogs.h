// File: app/ui/kit/file_dialogs.h
//
// `FileDialogs`: the system's open-file and save-file dialogs, as a seam
// the screens ask through, so that tests answer them. Each answers the
// chosen local path, or none when the user cancels.
//
// Development builds (HALVERN_DEVELOPMENT) let a test script the answers:
// when VELMORA_TEST_DIALOGS names a file, each dialog takes that file's
// first line as its answer instead of showing ("-" or an empty line:
// cancelled; no line left: cancelled) and removes the line. GUI thread only.
#pragma once

#include <QString>

#include <optional>
#include <string>

#include "app/util/pending.h"

class QWidget;

namespace velmora::kit {

using ChosenPath = std::optional<std::string>;

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  virtual util::Pending<ChosenPath> openFile(QWidget* parent) = 0;
  // `suggestedName` is offered in DefaultSaveFolder().
  virtual util::Pending<ChosenPath> saveFile(QWidget* parent, const QString& suggestedName) = 0;

  // The system's dialogs (or the scripted answers, see above).
  static FileDialogs& System();
};

// The user's Downloads folder when it exists, else the home folder.
QString DefaultSaveFolder();

// The next scripted answer of the file at `script`, the line consumed; none
// when the file is missing or empty. Exposed for tests.
ChosenPath TakeScriptedAnswer(const std::string& script);

}  // namespace velmora::kit
