// File: host/runner/single_instance.h
//
// One app process per user. The first launch listens on a local socket of
// this user ($XDG_RUNTIME_DIR/velmora.sock, else in a 0700 directory of
// ~/.cache); a later launch asks it to raise its window and exits. GUI
// thread only.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

namespace velmora::runner {

QString InstanceSocketPath();

// Whether a running instance took the request (this launch then ends).
bool HandOffToRunningInstance(const QString& path);

class SingleInstance final : public QObject {
 public:
  // on_launch runs on the GUI thread for each later launch.
  SingleInstance(QString path, std::function<void()> on_launch);
  // False when the socket cannot be had; the app then runs on alone.
  bool Listen();

 private:
  void Accept();

  const QString path_;
  const std::function<void()> on_launch_;
  QLocalServer server_;
  int open_ = 0;
};

}  // namespace velmora::runner
