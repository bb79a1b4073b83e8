// Arbitrary frames through a renderer's Submit with the real decoders: the
// first byte picks the codec, the rest is one frame, and every frame of a
// run reaches the same two renderers so decoder state carries over.
#include <cstddef>
#include <cstdint>
#include <future>
#include <span>

#include "host/halvern/desk/render/session_renderer.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using velmora::desk::SessionRenderer;

struct Renderers {
  std::shared_ptr<velmora::texture::ManualTextureRegistry> registry = velmora::texture::ManualTextureRegistry::New();
  std::shared_ptr<SessionRenderer> h264 = Started("h264", 1);
  std::shared_ptr<SessionRenderer> hevc = Started("hevc", 2);

  std::shared_ptr<SessionRenderer> Started(const char* codec, int32_t id) {
    auto r = SessionRenderer::New(registry, 0, id, std::make_shared<halvern::qvtime::StdClock>(),
                                  halvern::logger::Logf());
    auto started = std::async(std::launch::async, [&] { return r->Start(64, 64, codec); });
    while (started.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) registry->runPending();
    return started.get() ? r : nullptr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Renderers* renderers = [] {
    av_log_set_level(AV_LOG_QUIET);
    return new Renderers();
  }();
  if (size < 1 || !renderers->h264 || !renderers->hevc) return 0;
  SessionRenderer& r = (data[0] & 1) ? *renderers->hevc : *renderers->h264;
  bool produced = false;
  (void)r.Submit(std::span<const uint8_t>(data + 1, size - 1), &produced);
  if (produced && (data[0] & 2)) (void)r.GrabPng();
  renderers->registry->runPending();
  return 0;
}
