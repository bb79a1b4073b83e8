#include "host/halvern/desk/render/capi_sink.h"

#include <cstring>
#include <optional>
#include <string>

namespace velmora::desk {
namespace {

DeskStreamSink& Self(void* ctx) { return **static_cast<std::shared_ptr<DeskStreamSink>*>(ctx); }

// A text result, or NULL with *err set.
char* TextOrError(const halvern::Result<std::string>& r, char** err) {
  if (r) return strdup(r.value().c_str());
  if (err) *err = strdup(r.error().Message().c_str());
  return nullptr;
}

}  // namespace

HalvernDeskStreamSink DeskStreamSinkTable(std::shared_ptr<DeskStreamSink> sink) {
  HalvernDeskStreamSink t{};
  t.ctx = new std::shared_ptr<DeskStreamSink>(std::move(sink));
  t.capabilities = [](void* ctx, char** err) { return TextOrError(Self(ctx).Capabilities(), err); };
  t.start = [](void* ctx, const char* welcome, char** err) {
    return TextOrError(Self(ctx).Start(welcome ? std::optional<std::string_view>(welcome) : std::nullopt), err);
  };
  t.stop = [](void* ctx, char**) { return Self(ctx).Stop(); };
  t.submit_frame = [](void* ctx, int32_t session, const uint8_t* frame, size_t len, const char*, char** err) {
    halvern::Result<bool> r =
        Self(ctx).SubmitFrame(session, frame ? std::span<const uint8_t>(frame, len) : std::span<const uint8_t>());
    if (r) return r.value();
    if (err) *err = strdup(r.error().Message().c_str());
    return false;
  };
  t.release = [](void* ctx) { delete static_cast<std::shared_ptr<DeskStreamSink>*>(ctx); };
  return t;
}

}  // namespace velmora::desk
