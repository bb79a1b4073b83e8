// File: app/window/xvfb/qt_on_xvfb.h
//
// An X server of the program's own, set as its display and with Qt on its
// X11 platform, and a runtime folder of its own unless one is set, for as
// long as the object lives: what each of these window programs needs before
// its QApplication.
//
//   std::string why;
//   auto x = QtOnXvfb::Start("1440x900x24", &why);
//   if (!x) return Skip("no X server: " + why);
//   QApplication app(argc, argv);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/testing/temp_dir.h"
#include "host/testing/xvfb_display.h"

namespace velmora::xvfb {

class QtOnXvfb {
 public:
  // Null, with the reason in `why`, when no server came up.
  static std::unique_ptr<QtOnXvfb> Start(const std::string& screen, std::string* why);

  QtOnXvfb(const QtOnXvfb&) = delete;
  QtOnXvfb& operator=(const QtOnXvfb&) = delete;

 private:
  explicit QtOnXvfb(std::unique_ptr<hosttest::XvfbDisplay> server);

  // The display is given back before its server goes.
  const std::unique_ptr<hosttest::XvfbDisplay> server_;
  const hosttest::ScopedDisplay display_;
  // Without one Qt makes its runtime folder in $TMPDIR and leaves it there.
  std::optional<hosttest::TempDir> runtime_;
};

}  // namespace velmora::xvfb
