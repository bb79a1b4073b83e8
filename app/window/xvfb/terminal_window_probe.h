// File: app/window/xvfb/terminal_window_probe.h
//
// What the process's terminal window shows, read from its widgets and its
// active tab's emulator: the text line by line, the tab chip, the badge and
// the setup guide. GUI thread only.
#pragma once

#include <QPoint>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

namespace velmora::xvfb {

struct TerminalWindowLook {
  bool shown = false;  // a terminal window is visible
  WId window = 0;
  // Scroll-back, then the screen: each line's text without its trailing
  // blanks, the blank lines at the end left out.
  std::vector<std::string> lines;
  size_t cursorLine = 0;  // the index in `lines` the cursor stands on
  bool altScreen = false;
  bool live = false;  // the active tab holds a session
  // The first line that starts with "! " and whether its "!" is red.
  std::string errorLine;
  bool errorRed = false;
  QString chip;   // the active chip's label
  QString badge;  // the badge's text; empty while it is hidden
  bool guide = false;
  WId guideWindow = 0;
  QPoint tryAgain;  // the centre of "Try again", in screen coordinates
};

TerminalWindowLook LookAtTerminalWindow();

// PNGs of the terminal window and of the guide (when shown) under dir,
// named for `step`.
void SaveTerminalWindowShots(const std::string& dir, const std::string& step);

}  // namespace velmora::xvfb
