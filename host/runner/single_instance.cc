/*
 * Lets a later launch pass its request to the process that already runs, over a local socket. The
 * client side writes one line, raise, and waits for one line, ok; the server side runs its
 * callback between the two. Both ends must use the same path. Listen takes a refused bind for a
 * leftover socket and removes it, so HandOffToRunningInstance has to have failed first.
 */
#include "host/runner/single_instance.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QTimer>

#include <utility>

namespace velmora::runner {
namespace {

constexpr const char kRaise[] = "raise\n";
constexpr const char kDone[] = "ok\n";
// Only this user reaches the socket; the caps keep one stuck client from
// holding the app.
constexpr int kMaxOpen = 4;
constexpr int kReadLimitMs = 2000;
constexpr int kHandOffLimitMs = 3000;

}  // namespace

QString InstanceSocketPath() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (runtime.startsWith('/') && QDir(QString::fromLocal8Bit(runtime)).exists()) {
    return QString::fromLocal8Bit(runtime) + "/velmora.sock";
  }
  const QString dir = QDir::homePath() + "/.cache/velmora-run";
  QDir().mkpath(dir);
  QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return dir + "/velmora.sock";
}

bool HandOffToRunningInstance(const QString& path) {
  QLocalSocket s;
  s.connectToServer(path);
  if (!s.waitForConnected(kHandOffLimitMs)) return false;
  s.write(kRaise);
  if (!s.waitForBytesWritten(kHandOffLimitMs)) return false;
  // The answer says the window was raised; a closed socket says the
  // instance went meanwhile.
  while (!s.canReadLine()) {
    // Each wait gets the full limit again, so it bounds a silence, not the whole exchange.
    if (!s.waitForReadyRead(kHandOffLimitMs)) return false;
  }
  return s.readLine() == kDone;
}

SingleInstance::SingleInstance(QString path, std::function<void()> on_launch)
    : path_(std::move(path)), on_launch_(std::move(on_launch)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.setMaxPendingConnections(kMaxOpen);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::Accept);
}

bool SingleInstance::Listen() {
  if (server_.listen(path_)) return true;
  // No instance answered, so the socket is left from one that ended.
  QLocalServer::removeServer(path_);
  return server_.listen(path_);
}

void SingleInstance::Accept() {
  while (QLocalSocket* s = server_.nextPendingConnection()) {
    // Sockets count until they are destroyed, so a fifth one is refused while four still exist;
    // the refused one is not counted.
    if (open_ >= kMaxOpen) {
      s->abort();
      s->deleteLater();
      continue;
    }
    open_++;
    connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    connect(s, &QObject::destroyed, this, [this] { open_--; });
    QTimer::singleShot(kReadLimitMs, s, [s] { s->abort(); });
    connect(s, &QLocalSocket::readyRead, s, [this, s] {
      if (!s->canReadLine()) {
        // A line may come in pieces, so a short partial one waits for more.
        if (s->bytesAvailable() > 64) s->abort();
        return;
      }
      if (s->readLine() == kRaise) {
        on_launch_();
        s->write(kDone);
        s->flush();
      }
      // Pending output is still sent before the close; an unknown line gets no ok, so the other
      // side returns false.
      s->disconnectFromServer();
    });
  }
}

}  // namespace velmora::runner
