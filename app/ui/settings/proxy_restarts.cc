#include "app/ui/settings/proxy_restarts.h"

#include <utility>

namespace velmora::settings {

ProxyRestarts::ProxyRestarts(QObject* owner, std::function<util::Pending<util::Unit>()> restart,
                             std::function<void()> changed)
    : owner_(owner), restart_(std::move(restart)), changed_(std::move(changed)) {}

void ProxyRestarts::Request() {
  if (running_) {
    again_ = true;
    return;
  }
  Run();
}

void ProxyRestarts::Run() {
  const bool was = std::exchange(running_, true);
  if (!was) changed_();
  restart_().Then(owner_, [this](const auto&) {
    if (again_) {
      again_ = false;
      Run();
      return;
    }
    running_ = false;
    changed_();
  });
}

}  // namespace velmora::settings
