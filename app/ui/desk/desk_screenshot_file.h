// File: app/ui/desk/desk_screenshot_file.h
//
// Where a screenshot of the remote desktop is saved: "velmora-" and the
// local date and time, ".png", in a folder made with its parents. A name
// already taken (two shots in one second) gets " (2)", " (3)" …; each file
// is created exclusively, so no shot overwrites another, and a write that
// fails leaves no partial file.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "app/util/pending.h"
#include "base/result.h"

class QThreadPool;

namespace velmora::desk {

// "velmora-20261229-075301" for that local time.
QString screenshotBaseName(const QDateTime& at);

// Writes bytes to a new file in folder; answers its path.
halvern::Result<QString> writeScreenshotFile(const QString& folder, const QDateTime& at, const QByteArray& bytes);

// writeScreenshotFile on one of pool's threads, so that a slow disk does not
// hold the GUI thread; the Pending answers on the GUI thread.
util::Pending<QString> writeScreenshotFileOn(QThreadPool& pool, QString folder, QDateTime at, QByteArray bytes);

}  // namespace velmora::desk
