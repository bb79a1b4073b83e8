#include "halvern/bridge/deskstream_services.h"

#include <memory>
#include <string>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"

namespace halvern::bridge {

DeskServices& DeskServices::Of(Bridge& b) { return b; }

deskVideoEnv deskEnvOf(Bridge* b) {
  if (b) return DeskServices::Of(*b).Env();
  deskVideoEnv env;
  env.clock = std::make_shared<qvtime::StdClock>();
  return env;
}

// ---- the bridge's side ----

deskVideoEnv Bridge::Env() {
  deskVideoEnv env;
  env.clock = clock_;
  env.backendLine = [this](const std::string& key, const std::string& text) { BackendLogKeyed(key, text); };
  env.userLine = [this](const std::string& text) { UserLine(text); };
  return env;
}

TaskGroup& Bridge::Tasks() { return *tasks_; }

std::shared_ptr<DeskCapturer> Bridge::Capturer() {
  MutexLock l(mu_);
  return desk_capturer_;
}

std::shared_ptr<DeskAudioCapturer> Bridge::AudioCapturer() {
  MutexLock l(mu_);
  return desk_audio_capturer_;
}

std::shared_ptr<DeskClipboard> Bridge::Clipboard() {
  MutexLock l(mu_);
  return desk_clipboard_;
}

std::shared_ptr<DeskDragExtractor> Bridge::DragExtractor() {
  MutexLock l(mu_);
  return desk_drag_;
}

std::shared_ptr<DeskLocalDrag> Bridge::LocalDrag() {
  MutexLock l(mu_);
  return desk_local_drag_;
}

std::shared_ptr<DeskStreamSink> Bridge::StreamSink() {
  MutexLock l(mu_);
  return desk_sink_;
}

std::shared_ptr<DeskAudioSink> Bridge::AudioSink() {
  MutexLock l(mu_);
  return desk_audio_sink_;
}

std::shared_ptr<CursorListener> Bridge::CursorListen() {
  MutexLock l(mu_);
  return cursor_listener_;
}

Result<DeskPeer> Bridge::WhoIs(const Context& ctx, const netio::Addr& remote) { return authorizeDeskPeer(ctx, remote); }

std::string Bridge::PeerSource(const netio::Addr& remote) { return meshPeerSource(remote); }

std::shared_ptr<MeshServer> Bridge::Mesh() {
  MutexLock l(mu_);
  return run_ ? run_->srv : nullptr;
}

}  // namespace halvern::bridge
