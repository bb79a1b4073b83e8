// File: halvern/bridge/deskstream_tcp_frame.h
//
// The TCP video stream: messages behind a 4-byte big-endian word whose bit
// 31 marks audio and whose low 31 bits give the payload length (1 to 8 MiB).
// A video message carries the 14-byte frame extension between the word and
// the frame bytes; the length counts the frame bytes only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "halvern/bridge/deskstream_frame.h"
#include "types/wire/codec.h"

namespace halvern::bridge {

inline constexpr size_t kDeskTCPMaxPayload = 8'388'608;
inline constexpr size_t kDeskTCPVideoHeader = 4 + kDeskFrameExtSize;  // 18
// Messages above this size go through the TCP pacer.
inline constexpr size_t kDeskTCPPaceAbove = 9'280;

// The viewer's one line on a new TCP video connection.
struct deskTCPVideoHello {
  std::string t = "video.hello";
  int32_t sessionId = 0;
};
HV_WIRE_DECLARE(deskTCPVideoHello);

// The whole video message (header and frame in one buffer), or "frame of %d
// bytes exceeds the %d cap".
Result<std::vector<uint8_t>> deskTCPVideoMessage(std::span<const uint8_t> frame, const deskStreamFrameExt& ext);
std::vector<uint8_t> deskTCPAudioMessage(std::span<const uint8_t> rtp_packet);

// The write chunk: 40 ms at the rate (540 kbit/s when none), 4 to 32 KiB.
size_t deskTCPChunkSize(int64_t rate_bps);

struct deskTCPMessage {
  bool audio = false;
  std::vector<uint8_t> payload;
  deskStreamFrameExt ext;  // video only
};

// Fills the whole span or fails (a short read is the reader's error).
using deskReadFull = std::function<Error(std::span<uint8_t>)>;

// One message: "zero-length frame", the cap error, the extension's error,
// or the reader's.
Result<deskTCPMessage> readDeskTCPMessage(const deskReadFull& read_full);

}  // namespace halvern::bridge
