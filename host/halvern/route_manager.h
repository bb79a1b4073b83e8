// File: host/halvern/route_manager.h
//
// `RouteManager`: what the main window's status documents drive on the
// system (mesh and exit-node routes). It runs off the GUI thread, one
// document at a time in the order they came. This one does nothing: the host
// installs no system routes while the engine uses its userspace stack.
#pragma once

#include <string>

namespace velmora::core {

class EmbeddedQvCore;

class RouteManager {
 public:
  virtual ~RouteManager() = default;
  virtual void OnStatus(const std::string& status_doc, EmbeddedQvCore& core) {
    (void)status_doc;
    (void)core;
  }
  // After each successful start: the device routes were installed for is
  // forgotten, so the next "Running" status installs them again.
  virtual void ForgetInstalledTun() {}
};

}  // namespace velmora::core
