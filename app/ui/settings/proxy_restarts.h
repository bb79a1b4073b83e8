// File: app/ui/settings/proxy_restarts.h
//
// `ProxyRestarts`: runs the local proxy's restarts one at a time. Stopping
// and starting from two restarts at once could leave the proxy stopped or
// on the old port, so a restart asked for while one runs is remembered and
// runs once after it; the restart reads the port when it starts, so that
// one runs with the newest. `changed` runs when running() changes. GUI
// thread only; the runs are guarded on the given owner.
#pragma once

#include <QObject>

#include <functional>

#include "app/util/pending.h"

namespace velmora::settings {

class ProxyRestarts {
 public:
  ProxyRestarts(QObject* owner, std::function<util::Pending<util::Unit>()> restart, std::function<void()> changed);

  void Request();
  bool running() const { return running_; }

 private:
  void Run();

  QObject* owner_;
  std::function<util::Pending<util::Unit>()> restart_;
  std::function<void()> changed_;
  bool running_ = false;
  bool again_ = false;
};

}  // namespace velmora::settings
