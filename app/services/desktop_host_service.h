// File: app/services/desktop_host_service.h
//
// `DesktopHostService`: the UI's part in the desk host's shutdown. The
// engine stops its desk host itself when it goes down, so the UI has
// nothing to do; the quit sequence still gives it its step.
#pragma once

#include "app/util/pending.h"

namespace velmora::services {

class DesktopHostService {
 public:
  // Completes at once.
  static util::Pending<util::Unit> uiShutdown();
};

}  // namespace velmora::services
