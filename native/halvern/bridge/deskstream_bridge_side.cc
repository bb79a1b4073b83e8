// The bridge's side of the desk: the host application's registrations
// (the Set... calls) and the services the desk asks of it.
#include <memory>
#include <string>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "halvern/bridge/deskstream_iface.h"
#include "halvern/bridge/deskstream_services.h"
#include "halvern/bridge/mesh_fs.h"

namespace halvern::bridge {

DeskServices& DeskServices::Of(Bridge& b) { return b; }

deskVideoEnv deskEnvOf(Bridge* b) {
  if (b) return DeskServices::Of(*b).Env();
  deskVideoEnv env;
  env.clock = std::make_shared<qvtime::StdClock>();
  return env;
}

void Bridge::SetDeskCapturer(std::shared_ptr<DeskCapturer> c) {
  {
    MutexLock l(mu_);
    desk_capturer_.swap(c);
  }
  // A host the user switched on before a capturer existed starts now.
  goArmDeskHost();
}
void Bridge::SetDeskHIDInjector(std::shared_ptr<DeskHIDInjector> v) {
  MutexLock l(mu_);
  desk_hid_.swap(v);
}
void Bridge::SetDeskClipboard(std::shared_ptr<DeskClipboard> v) {
  MutexLock l(mu_);
  desk_clipboard_.swap(v);
}
void Bridge::SetDeskDragExtractor(std::shared_ptr<DeskDragExtractor> v) {
  MutexLock l(mu_);
  desk_drag_.swap(v);
}
void Bridge::SetDeskStreamSink(std::shared_ptr<DeskStreamSink> v) {
  MutexLock l(mu_);
  desk_sink_.swap(v);
}
void Bridge::SetDeskAudioCapturer(std::shared_ptr<DeskAudioCapturer> v) {
  MutexLock l(mu_);
  desk_audio_capturer_.swap(v);
}
void Bridge::SetDeskAudioSink(std::shared_ptr<DeskAudioSink> v) {
  MutexLock l(mu_);
  desk_audio_sink_.swap(v);
}
void Bridge::SetDeskLocalDrag(std::shared_ptr<DeskLocalDrag> v) {
  MutexLock l(mu_);
  desk_local_drag_.swap(v);
}
void Bridge::SetDeskViewersListener(std::shared_ptr<DeskViewersListener> v) {
  MutexLock l(mu_);
  desk_viewers_listener_.swap(v);
}
void Bridge::SetCursorListener(std::shared_ptr<CursorListener> v) {
  MutexLock l(mu_);
  cursor_listener_.swap(v);
}

DeskRegistrations Bridge::DeskRegistrationsForTest() {
  MutexLock l(mu_);
  return {desk_capturer_,  desk_hid_,        desk_clipboard_,  desk_drag_,           desk_sink_,
          desk_audio_capturer_, desk_audio_sink_, desk_local_drag_, desk_viewers_listener_, cursor_listener_};
}


deskVideoEnv Bridge::Env() {
  deskVideoEnv env;
  env.clock = clock_;
  env.backendLine = [this](const std::string& key, const std::string& text) { BackendLogKeyed(key, text); };
  env.userLine = [this](const std::string& text) { UserLine(text); };
  return env;
}

TaskGroup& Bridge::DeskTasks() { return *tasks_; }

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

Result<std::unique_ptr<MeshFSLink>> Bridge::RemoteFiles(const Context& ctx, const std::string& host,
                                                        int32_t timeout_ms) {
  return meshFSDial(ctx, host, kMeshFSPort, timeout_ms);
}

}  // namespace halvern::bridge
