/*
 * Builds and parses the messages of the TCP video stream. The two writers put the length word
 * first and the payload last, and the reader takes the parts back in the same order through the
 * caller's callback. No state is kept between calls, so the callback alone holds the position in
 * the stream.
 */
#include "halvern/bridge/deskstream_tcp_frame.h"

#include <algorithm>

#include "base/sprintf.h"
#include "types/wire/record.h"

namespace halvern::bridge {

constexpr auto kDeskTCPVideoHelloFields =
    wire::Fields(HV_WIRE_FIELD(deskTCPVideoHello, t), HV_WIRE_FIELD(deskTCPVideoHello, sessionId));
HV_WIRE_DEFINE(deskTCPVideoHello, kDeskTCPVideoHelloFields)

namespace {

constexpr uint32_t kAudioBit = 0x8000'0000u;

Error CapError(size_t n) {
  return Error::New(Sprintf("frame of %d bytes exceeds the %d cap", n, kDeskTCPMaxPayload));
}

void PutWord(std::vector<uint8_t>& b, uint32_t w) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (24 - 8 * i)));
}

}  // namespace

Result<std::vector<uint8_t>> deskTCPVideoMessage(std::span<const uint8_t> frame, const deskStreamFrameExt& ext) {
  // The cap keeps the length below bit 31, so a video length can never look like an audio word.
  if (frame.size() > kDeskTCPMaxPayload) return CapError(frame.size());
  std::vector<uint8_t> b;
  b.reserve(kDeskTCPVideoHeader + frame.size());
  PutWord(b, uint32_t(frame.size()));
  const auto e = encodeDeskStreamFrameExt(ext);
  b.insert(b.end(), e.begin(), e.end());
  b.insert(b.end(), frame.begin(), frame.end());
  return b;
}

std::vector<uint8_t> deskTCPAudioMessage(std::span<const uint8_t> rtp_packet) {
  std::vector<uint8_t> b;
  b.reserve(4 + rtp_packet.size());
  PutWord(b, kAudioBit | uint32_t(rtp_packet.size()));
  b.insert(b.end(), rtp_packet.begin(), rtp_packet.end());
  return b;
}

size_t deskTCPChunkSize(int64_t rate_bps) {
  // At 2,000,000 bit/s this gives 10,000 bytes; the default of 540,000 gives 2,700, which the
  // clamp raises to 4,096.
  const int64_t rate = rate_bps > 0 ? rate_bps : 540'000;
  return size_t(std::clamp<int64_t>(rate / 8 * 40 / 1000, 4096, 32768));
}

Result<deskTCPMessage> readDeskTCPMessage(const deskReadFull& read_full) {
  uint8_t word[4];
  if (Error err = read_full(word)) return err;
  const uint32_t w = uint32_t(word[0]) << 24 | uint32_t(word[1]) << 16 | uint32_t(word[2]) << 8 | word[3];
  const size_t len = w & ~kAudioBit;
  if (len == 0) return Error::New("zero-length frame");
  // Refused before the resize below, so a length word alone cannot ask for more than 8 MiB.
  if (len > kDeskTCPMaxPayload) return CapError(len);
  deskTCPMessage m;
  m.audio = w & kAudioBit;
  if (!m.audio) {
    uint8_t ext[kDeskFrameExtSize];
    if (Error err = read_full(ext)) return err;
    HV_ASSIGN_OR_RETURN(m.ext, decodeDeskStreamFrameExt(ext));
  }
  m.payload.resize(len);
  if (Error err = read_full(m.payload)) return err;
  return m;
}

}  // namespace halvern::bridge
