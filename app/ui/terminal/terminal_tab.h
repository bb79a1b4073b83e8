// File: app/ui/terminal/terminal_tab.h
//
// `TerminalTab`: one tab of a terminal window: the remote shell its resume
// token names, its emulator, and where its connection stands.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/terminal/terminal_cwd_observer.h"
#include "app/ui/terminal/utf8_stream.h"
#include "platform/terminal/terminal_model.h"

namespace velmora::terminal {

struct TerminalTab {
  std::string token;  // the resume token: a secret of the peer's shell
  QString title;
  std::unique_ptr<halvern::terminal::TerminalModel> terminal;
  std::unique_ptr<Utf8Stream> utf8Input;
  std::unique_ptr<TerminalCwdObserver> cwdObserver;
  std::optional<QString> cwd;
  std::optional<int64_t> sessionId;
  int64_t cursor = 0;  // output position reached, where a resume goes on
  int cols = 80;
  int rows = 24;
  int reconnectAttempts = 0;
  // An open runs or a reconnect is due.
  bool connecting = true;
  bool reconnecting = false;
  // Opened, and neither ended nor reconnected by hand since.
  bool established = false;
  // No session and no automatic retry.
  bool stopped = false;
  bool exited = false;
  bool resumable = false;
  bool restorePending = false;
  bool pollInFlight = false;
  uint64_t pollSeq = 0;  // tells the current read from an abandoned one
  bool terminating = false;
  bool terminated = false;
  bool disposed = false;

  // The chip's label: the working directory's last part, else the title.
  QString displayTitle() const;
  // The chip's tooltip: the title, and the directory when known.
  QString tooltip() const;
};

// The label a working directory gives: "/" for the root, "C:\" for a
// drive, otherwise its last segment.
QString DirectoryLabel(const QString& cwd);

}  // namespace velmora::terminal
