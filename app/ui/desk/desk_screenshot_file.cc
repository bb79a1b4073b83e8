#include "app/ui/desk/desk_screenshot_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QThreadPool>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace velmora::desk {

namespace {

// Far more than a second can hold; past it something else is wrong.
constexpr int kMaxSuffix = 1000;

halvern::Error Failure(const QString& what) {
  return halvern::Error::New(what.toStdString() + ": " + std::strerror(errno));
}

}  // namespace

QString screenshotBaseName(const QDateTime& at) {
  return QStringLiteral("velmora-") + at.toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

halvern::Result<QString> writeScreenshotFile(const QString& folder, const QDateTime& at, const QByteArray& bytes) {
  if (!QDir().mkpath(folder)) return halvern::Error::New("cannot create " + folder.toStdString());
  const QString base = QDir(folder).filePath(screenshotBaseName(at));
  for (int n = 1; n <= kMaxSuffix; ++n) {
    const QString path = n == 1 ? base + ".png" : base + QStringLiteral(" (%1).png").arg(n);
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Failure(path);
    qsizetype done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      done += wrote;
    }
    const bool written = done == bytes.size() && ::fsync(fd) == 0;
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (written && closed) return path;
    if (!written) errno = writeErrno == 0 ? EIO : writeErrno;
    const halvern::Error err = Failure(path);
    ::unlink(native.constData());
    return err;
  }
  return halvern::Error::New("no free name for " + base.toStdString());
}

util::Pending<QString> writeScreenshotFileOn(QThreadPool& pool, QString folder, QDateTime at, QByteArray bytes) {
  util::Completer<QString> complete;
  pool.start([complete, folder = std::move(folder), at = std::move(at), bytes = std::move(bytes)] {
    complete(writeScreenshotFile(folder, at, bytes));
  });
  return complete.pending();
}

}  // namespace velmora::desk
