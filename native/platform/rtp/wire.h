// File: platform/rtp/wire.h
//
// The fixed numbers of the desk's RTP streams: payload types, clocks, the
// header-extension ids, the packet budget and the SSRC bases of a session's
// video and audio streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvern::rtp {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint8_t kPayloadTypeH264 = 96;
inline constexpr uint8_t kPayloadTypeHEVC = 97;
inline constexpr uint8_t kPayloadTypeOpus = 98;

inline constexpr uint32_t kVideoClockHz = 90'000;
inline constexpr uint32_t kAudioClockHz = 48'000;

// Header-extension element ids (RFC 8285 one-byte form).
inline constexpr uint8_t kExtFrame = 1;             // the 14-byte frame extension
inline constexpr uint8_t kExtTransportSeq = 2;      // transport-wide sequence number
inline constexpr uint16_t kProfileOneByte = 0xBEDE;
inline constexpr uint16_t kProfileTwoByte = 0x1000;  // low 4 bits: application bits

inline constexpr size_t kFixedHeaderSize = 12;
// The packetizer's packet size before extensions; payloads get the rest.
inline constexpr size_t kMTU = 1'100;
inline constexpr size_t kMaxPayload = kMTU - kFixedHeaderSize;  // 1,088

// A session's SSRC is the base with the session number's low 16 bits.
inline constexpr uint32_t kVideoSSRCBase = 0xD500'0000;
inline constexpr uint32_t kAudioSSRCBase = 0xD600'0000;
inline constexpr uint32_t SessionSSRC(uint32_t base, uint32_t session) { return base | (session & 0xFFFF); }

}  // namespace halvern::rtp
