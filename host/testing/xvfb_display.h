// File: host/testing/xvfb_display.h
//
// An X server of a test's own: `Xvfb -displayfd N -noreset -nolisten tcp`,
// reached over its Unix socket only and stopped by its process id. Without
// -noreset the server starts over whenever its last client leaves, which
// loses the pointer's place and the root cursor between a test's steps.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::hosttest {

class XvfbDisplay {
 public:
  // Null, with the reason, when Xvfb is missing or does not come up; extra
  // arguments go to the server (e.g. {"-screen", "0", "1920x1080x24"}).
  static std::unique_ptr<XvfbDisplay> Start(const std::vector<std::string>& extra, std::string* why);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":N", for $DISPLAY or xcb_connect.
  const std::string& display() const { return display_; }
  // Ends the server now (a test of what a lost display does); idempotent.
  void Kill();

 private:
  XvfbDisplay() = default;
  int Spawn(int number, const std::vector<std::string>& extra, std::string* why);

  pid_t pid_ = 0;
  std::string display_;
};

// Points $DISPLAY elsewhere for one scope.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::string& display);
  ~ScopedDisplay();
  ScopedDisplay(const ScopedDisplay&) = delete;
  ScopedDisplay& operator=(const ScopedDisplay&) = delete;

 private:
  bool had_old_ = false;
  std::string old_;
};

}  // namespace velmora::hosttest
