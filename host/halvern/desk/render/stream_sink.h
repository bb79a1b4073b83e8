// File: host/halvern/desk/render/stream_sink.h
//
// `DeskStreamSink`: the viewer's stream sink, one per process. It keeps
// each attached window's texture registry by engine token and each viewer
// session's `SessionRenderer` by session id; the bridge starts sessions,
// submits their frames and stops them all, the app host attaches and
// detaches windows and asks about sessions.
//
// `lock_` guards both maps only while they are read or changed; renderers
// start, decode, snapshot and tear down outside it, and it is never held
// with a renderer's lock. Whoever takes a renderer out of `renderers_`
// tears it down after releasing `lock_`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "host/halvern/desk/render/session_renderer.h"
#include "host/texture/texture_registry.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"

namespace velmora::desk {

class DeskStreamSink {
 public:
  DeskStreamSink(std::shared_ptr<halvern::qvtime::Clock> clock, halvern::logger::Logf logf);
  ~DeskStreamSink();

  // Bridge operations (its own tasks; Stop also on the GUI thread).

  // {"decodeCodecs":["h264","hevc"]}; HEVC is left out when its decoder is
  // missing or VELMORA_DESK_DECODE_HEVC is "0".
  halvern::Result<std::string> Capabilities();
  // The welcome document (none: absent) to {"textureId":N}. Fails with code
  // 1 (geometry or codec), 2 (no window attached) or 4 (the texture was not
  // registered within 5 s); a failure records nothing. Blocks for up to
  // 5 s, so never on the GUI thread.
  halvern::Result<std::string> Start(std::optional<std::string_view> welcome);
  // Tears every renderer down without waiting for the GUI thread; windows
  // stay attached. Always true.
  bool Stop();
  // Whether the frame produced a picture; unknown sessions and empty frames
  // give false; a frame the decoder refuses is the error.
  halvern::Result<bool> SubmitFrame(int32_t session_id, std::span<const uint8_t> frame);

  // App host operations.

  void AttachEngine(int64_t token, std::shared_ptr<texture::TextureRegistry> registry);
  // Forgets the window and tears down the sessions it asked for; their ids.
  std::vector<int32_t> DetachEngine(int64_t token);
  void CloseRenderer(int32_t session_id);
  std::optional<int64_t> EngineToken(int32_t session_id);
  std::optional<std::vector<uint8_t>> GrabPng(int32_t session_id);

 private:
  std::shared_ptr<SessionRenderer> Renderer(int32_t session_id);
  std::shared_ptr<texture::TextureRegistry> RegistryForLocked(int64_t token) HV_REQUIRES(lock_);

  const std::shared_ptr<halvern::qvtime::Clock> clock_;
  const halvern::logger::Logf logf_;

  halvern::Mutex lock_;
  std::map<int64_t, std::shared_ptr<texture::TextureRegistry>> engines_ HV_GUARDED_BY(lock_);
  std::map<int32_t, std::shared_ptr<SessionRenderer>> renderers_ HV_GUARDED_BY(lock_);
};

}  // namespace velmora::desk
