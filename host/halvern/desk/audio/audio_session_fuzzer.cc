// Packets and timestamps from a peer through one session's Submit, with a
// mix block after each, through the real decoder. Each record is a 4-byte
// timestamp delta (little-endian, signed), a 1-byte length and that many
// packet bytes; a length byte of 0 asks for one more mix block instead.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "host/halvern/desk/audio/audio_session.h"
#include "qvtime/fake_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto clock = halvern::qvtime::FakeClock::New();
  auto session = velmora::desk::AudioSession::New(1, clock, true).value();
  std::vector<float> area(2 * velmora::desk::AudioSession::kMaxFrames);
  uint32_t ts = 0;
  size_t at = 0;
  while (at + 5 <= size) {
    int32_t delta;
    std::memcpy(&delta, data + at, 4);
    size_t len = data[at + 4];
    at += 5;
    ts += static_cast<uint32_t>(delta);
    if (len > 0) {
      len = std::min(len, size - at);
      if (len > 0) session->Submit(std::span<const uint8_t>(data + at, len), ts);
      at += len;
    }
    int frames = (delta & 1) ? velmora::desk::AudioSession::kMaxFrames : 480;
    std::fill(area.begin(), area.end(), 0.0f);
    session->AddMix(area.data(), frames);
    for (float v : area)
      if (!(v >= -1.0f && v <= 1.0f)) __builtin_trap();  // the mix is clamped
    clock->Advance(halvern::kMillisecond * 10);
  }
  (void)session->StatsJSON();
  session->FlushRawDumpIfReady([](std::span<const float>, const char*) {});
  return 0;
}
