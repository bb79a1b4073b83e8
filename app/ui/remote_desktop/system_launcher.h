// File: app/ui/remote_desktop/system_launcher.h
//
// `SystemLauncher`: how the launcher reaches the desktop's own clients: an
// address handed to its default handler, and short programs run with an
// argument vector (no shell), their output captured. Tests record the
// calls with a fake. GUI thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>

#include "app/util/pending.h"

namespace velmora::remote_desktop {

struct ProgramOutcome {
  int exitCode = -1;
  QString out, err;
};

class SystemLauncher {
 public:
  virtual ~SystemLauncher() = default;
  // True when the opener took the address; the desktop's answers before it
  // has looked for a handler. RDP addresses are no valid URL (their
  // authority holds an "=" and a second colon), so they go as text.
  virtual bool openUrl(const QString& url) = 0;
  // Fails when the program cannot start or outlives limit (it is killed).
  virtual util::Pending<ProgramOutcome> run(const QString& program, const QStringList& arguments,
                                            std::chrono::milliseconds limit) = 0;
  // Starts a program that outlives the call (a client window); false when
  // it cannot start.
  virtual bool start(const QString& program, const QStringList& arguments) = 0;
};

// QDesktopServices and QProcess.
class DesktopLauncher final : public SystemLauncher {
 public:
  bool openUrl(const QString& url) override;
  util::Pending<ProgramOutcome> run(const QString& program, const QStringList& arguments,
                                    std::chrono::milliseconds limit) override;
  bool start(const QString& program, const QStringList& arguments) override;
};

}  // namespace velmora::remote_desktop
