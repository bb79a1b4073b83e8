/*
 * Brings up the X server first and sets Qt's variables only once it runs, so a failed start
 * returns null with neither of them touched.
 */
#include "app/window/xvfb/qt_on_xvfb.h"

#include <QByteArray>
#include <QtGlobal>

#include <utility>

namespace velmora::xvfb {

std::unique_ptr<QtOnXvfb> QtOnXvfb::Start(const std::string& screen, std::string* why) {
  std::unique_ptr<hosttest::XvfbDisplay> server = hosttest::XvfbDisplay::Start({"-screen", "0", screen}, why);
  if (!server) return nullptr;
  return std::unique_ptr<QtOnXvfb>(new QtOnXvfb(std::move(server)));
}

// Members initialise in declaration order, so server_ already owns the server when display_ asks
// it for the display.
QtOnXvfb::QtOnXvfb(std::unique_ptr<hosttest::XvfbDisplay> server)
    : server_(std::move(server)), display_(server_->display()) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    runtime_.emplace("qt-runtime");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime_->str()));
  }
}

}  // namespace velmora::xvfb
