/*
 * Wraps the capturer and the sink in tables of C function pointers. Each table's ctx owns a
 * heap-allocated shared_ptr, which the entries turn back into the object and release deletes.
 * Returned texts and error messages come from strdup, so the receiver has to free them.
 */
#include "host/halvern/desk/audio/capi_audio.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace velmora::desk {
namespace {

// Borrows the object without taking a reference, so ctx must not have been released.
template <typename T>
T& Self(void* ctx) {
  return **static_cast<std::shared_ptr<T>*>(ctx);
}

// Drops this table's reference only; the object lives on while others hold one.
template <typename T>
void Release(void* ctx) {
  delete static_cast<std::shared_ptr<T>*>(ctx);
}

// Null becomes empty text, which the sink's Start refuses as a bad configuration.
std::string_view Text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// The C side's convention: false with *err set on failure.
bool Report(const halvern::Error& err, char** out) {
  // On success *out is left untouched, so callers should go by the return value.
  if (!err) return true;
  if (out) *out = strdup(err.Message().c_str());
  return false;
}

// Both objects answer a start with empty text.
char* StartResult(const halvern::Error& err, char** out) { return Report(err, out) ? strdup("") : nullptr; }

}  // namespace

HalvernDeskAudioCapturer DeskAudioCapturerTable(std::shared_ptr<DeskAudioCapturer> capturer) {
  HalvernDeskAudioCapturer t{};
  t.ctx = new std::shared_ptr<DeskAudioCapturer>(std::move(capturer));
  t.set_bitrate = [](void* ctx, int32_t bps, char** err) {
    return Report(Self<DeskAudioCapturer>(ctx).SetBitrate(bps), err);
  };
  t.start = [](void* ctx, const char* config, char** err) {
    return StartResult(Self<DeskAudioCapturer>(ctx).Start(Text(config)), err);
  };
  t.stop = [](void* ctx, char**) {
    Self<DeskAudioCapturer>(ctx).Stop();
    return true;
  };
  t.release = Release<DeskAudioCapturer>;
  return t;
}

HalvernDeskAudioSink DeskAudioSinkTable(std::shared_ptr<DeskAudioSink> sink) {
  HalvernDeskAudioSink t{};
  t.ctx = new std::shared_ptr<DeskAudioSink>(std::move(sink));
  t.start = [](void* ctx, const char* params, char** err) {
    return StartResult(Self<DeskAudioSink>(ctx).Start(Text(params)), err);
  };
  // An unknown session gives an empty string, not null.
  t.stats = [](void* ctx, int32_t session) { return strdup(Self<DeskAudioSink>(ctx).Stats(session).c_str()); };
  t.stop = [](void* ctx, char**) {
    Self<DeskAudioSink>(ctx).Stop();
    return true;
  };
  // The wire carries 16-bit sequence numbers and 32-bit timestamps; the
  // bridge widens both, the sink takes them at their own width.
  t.submit_audio = [](void* ctx, int32_t session, const uint8_t* packet, size_t len, uint32_t seq, uint32_t rtp_ts,
                      char**) {
    // A null packet becomes an empty span, which the sink ignores. The casts keep the low bits:
    // sequence number 65537 becomes 1, and a timestamp above 2^31 turns negative until SubmitAudio
    // casts it back.
    Self<DeskAudioSink>(ctx).SubmitAudio(session, packet ? std::span<const uint8_t>(packet, len) : std::span<const uint8_t>(),
                                         static_cast<uint16_t>(seq), static_cast<int32_t>(rtp_ts));
    return true;
  };
  t.release = Release<DeskAudioSink>;
  return t;
}

}  // namespace velmora::desk
