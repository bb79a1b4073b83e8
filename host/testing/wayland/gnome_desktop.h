// File: host/testing/wayland/gnome_desktop.h
//
// What a desk test on GNOME stands on: a headless session, this process's
// environment pointed at it, and the pattern client's window painted
// fullscreen on its one monitor.
#pragma once

#include <memory>
#include <string>

#include "host/testing/wayland/gnome_session.h"
#include "host/testing/wayland/pattern_client.h"

namespace velmora::hosttest {

struct GnomeDesktop {
  // Null, with the reason, when the session or the client does not come up.
  static std::unique_ptr<GnomeDesktop> Start(std::string* why);

  // In this order, so they go in the reverse one.
  std::unique_ptr<GnomeSession> session;
  std::unique_ptr<ScopedGnomeEnvironment> environment;
  std::unique_ptr<PatternClient> client;
};

}  // namespace velmora::hosttest
