// File: app/l10n/toolkit_labels.h
//
// Qt's own labels of standard buttons, read from its qtbase translations, so
// that our buttons and Qt's dialogs word them alike in every locale.
//
// Each locale's translation file is loaded once, synchronously, into a
// private QTranslator; the locale of a window's texts is also installed
// application-wide, so Qt's own widgets follow it.
#pragma once

#include <QString>

namespace velmora::l10n {

// Cancel, Close and OK of QPlatformTheme; Delete of QFileDialog; Copy and
// Refresh of QShortcut.
enum class ToolkitLabel { kCancel, kClose, kOK, kDelete, kCopy, kRefresh };

// The label in the locale of `localeName` ("de", "pt_BR", "zh_Hant"), its
// mnemonic marker removed; `fallback` when the file or message is missing.
QString ToolkitLabelText(const QString& localeName, ToolkitLabel label, const QString& fallback);

// Makes the locale's translator the application's qtbase translator,
// replacing the one this installed before. Needs a QCoreApplication.
void InstallToolkitTranslator(const QString& localeName);

// The directory of the qtbase_*.qm files (default: Qt's translations
// directory). Drops the loaded translators.
void SetToolkitTranslationsDir(const QString& dir);

// Removes the marker of a mnemonic: "&Copy" -> "Copy", "キャンセル(&C)" ->
// "キャンセル"; "&&" stands for "&".
QString StripMnemonic(const QString& label);

}  // namespace velmora::l10n
