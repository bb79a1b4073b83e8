// File: app/util/file_actions.h
//
// Small actions on files and texts that many screens share. They show
// nothing themselves: a caller shows its own notice when one answers false.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace velmora::util {

// Starts a program with an argument vector (no shell) without waiting for
// it; true once it has started.
using ProcessStarter = std::function<bool(const QString& program, const QStringList& arguments)>;

// QProcess::startDetached.
bool StartDetached(const QString& program, const QStringList& arguments);

// Puts text on the clipboard as plain text; false for an empty text, which
// leaves the clipboard as it was.
bool copyToClipboard(const QString& text);

// Opens a file with the desktop's default application ("xdg-open PATH").
// False for an empty path or when the program cannot be started; whether the
// file exists is the caller's check.
bool openFileWithDefaultApp(const QString& path, const ProcessStarter& start = StartDetached);

}  // namespace velmora::util
