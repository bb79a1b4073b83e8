#include "halvern/bridge/deskstream_bridge_link.h"

#include <memory>
#include <string>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"

namespace halvern::bridge {

deskVideoEnv DeskVideoBridge::Env(Bridge& b) {
  deskVideoEnv env;
  env.clock = b.clock_;
  env.backendLine = [&b](const std::string& key, const std::string& text) { b.BackendLogKeyed(key, text); };
  env.userLine = [&b](const std::string& text) { b.UserLine(text); };
  return env;
}

deskVideoEnv deskEnvOf(Bridge* b) {
  if (b) return DeskVideoBridge::Env(*b);
  deskVideoEnv env;
  env.clock = std::make_shared<qvtime::StdClock>();
  return env;
}

std::shared_ptr<DeskCapturer> DeskVideoBridge::Capturer(Bridge& b) {
  MutexLock l(b.mu_);
  return b.desk_capturer_;
}

TaskGroup& DeskVideoBridge::Tasks(Bridge& b) { return *b.tasks_; }

Result<DeskPeer> DeskVideoBridge::Authorize(Bridge& b, const Context& ctx, const netio::Addr& remote) {
  return b.authorizeDeskPeer(ctx, remote);
}

std::string DeskVideoBridge::Source(Bridge& b, const netio::Addr& remote) { return b.meshPeerSource(remote); }

std::shared_ptr<MeshServer> DeskVideoBridge::Server(Bridge& b) {
  MutexLock l(b.mu_);
  return b.run_ ? b.run_->srv : nullptr;
}

}  // namespace halvern::bridge
