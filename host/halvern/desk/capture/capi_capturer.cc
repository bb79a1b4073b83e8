#include "host/halvern/desk/capture/capi_capturer.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace velmora::desk {

namespace {

DeskCapturer& Self(void* ctx) { return **static_cast<std::shared_ptr<DeskCapturer>*>(ctx); }

char* Dup(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// The C side's convention: false with *err set on failure.
bool Report(const halvern::Error& err, char** out) {
  if (!err) return true;
  if (out) *out = Dup(err.Message());
  return false;
}

std::string_view Text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

}  // namespace

HalvernDeskCapturer MakeCapturerTable(std::shared_ptr<DeskCapturer> capturer) {
  HalvernDeskCapturer t{};
  t.ctx = new std::shared_ptr<DeskCapturer>(std::move(capturer));
  t.list_displays = [](void* ctx, char**) { return Dup(Self(ctx).ListDisplays()); };
  t.request_keyframe = [](void* ctx, char**) {
    Self(ctx).RequestKeyframe();
    return true;
  };
  t.request_refresh = [](void* ctx, int64_t seq, char**) {
    Self(ctx).RequestRefresh(seq);
    return true;
  };
  t.set_bitrate = [](void* ctx, int32_t bps, char** err) { return Report(Self(ctx).SetBitrate(bps), err); };
  t.set_codec = [](void* ctx, const char* codec, char** err) {
    return Report(Self(ctx).SetCodec(codec ? std::optional<std::string_view>(codec) : std::nullopt), err);
  };
  t.set_composite_cursor = [](void* ctx, bool on, char** err) {
    return Report(Self(ctx).SetCompositeCursor(on), err);
  };
  t.set_frame_rate = [](void* ctx, int32_t fps, char**) {
    Self(ctx).SetFrameRate(fps);
    return true;
  };
  t.set_resolution = [](void* ctx, int32_t w, int32_t h, int32_t fps, char** err) {
    return Report(Self(ctx).SetResolution(w, h, fps), err);
  };
  t.start = [](void* ctx, const char* config, char** err) -> char* {
    auto info = Self(ctx).Start(Text(config));
    if (!info) {
      Report(info.error(), err);
      return nullptr;
    }
    return Dup(*info);
  };
  t.stop = [](void* ctx, char**) {
    Self(ctx).Stop();
    return true;
  };
  t.release = [](void* ctx) { delete static_cast<std::shared_ptr<DeskCapturer>*>(ctx); };
  return t;
}

}  // namespace velmora::desk
