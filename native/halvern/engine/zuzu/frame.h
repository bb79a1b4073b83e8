// File: zuzu/frame.h
//
// The relay's frame layout, shared by client and server: one type byte, a
// 4-byte big-endian payload length, the payload. Every constant and limit of
// the protocol lives here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "zuzu/bufio.h"

namespace halvern::zuzu {

enum class FrameType : uint8_t {
  kServerKey = 0x01,      // magic(8) || server node key(32)
  kClientInfo = 0x02,     // client node key(32) || sealed ClientInfo JSON
  kServerInfo = 0x03,     // sealed ServerInfo JSON
  kSendPacket = 0x04,     // destination key(32) || packet
  kRecvPacket = 0x05,     // source key(32) || packet
  kKeepAlive = 0x06,      // no payload
  kNotePreferred = 0x07,  // one byte: 0x01 home relay, 0x00 not
  kPeerGone = 0x08,       // key(32) [|| reason(1)]
  kPeerPresent = 0x09,    // key(32) [|| ip(16) port(2)] [|| flags(1)] [|| len(1) name]
  kWatchConns = 0x10,     // no payload
  kPing = 0x12,           // 8 opaque bytes
  kPong = 0x13,           // the ping's 8 bytes
  kHealth = 0x14,         // problem text; empty: healthy
  kRestarting = 0x15,     // reconnect-in ms(4) || try-for ms(4)
};

inline constexpr size_t kFrameHeaderLen = 5;
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kPingLen = 8;
inline constexpr size_t kNonceLen = 24;
// "ZUZU" and U+1F511 in UTF-8.
inline constexpr std::array<uint8_t, 8> kMagic = {'Z', 'U', 'Z', 'U', 0xF0, 0x9F, 0x94, 0x91};
inline constexpr size_t kServerKeyLen = kMagic.size() + kKeyLen;

inline constexpr uint32_t kMaxPacketSize = 64 << 10;       // inclusive
inline constexpr uint32_t kMaxFrameWrite = 10 << 20;
inline constexpr uint32_t kMaxFrameRead = 1 << 20;        // inclusive
inline constexpr uint32_t kMaxServerKeyFrame = 1024;
inline constexpr uint32_t kMinServerInfoLen = 24;
inline constexpr uint32_t kMaxServerInfoLen = kMaxFrameRead + kNonceLen;
inline constexpr uint32_t kMaxInfoLen = 1 << 20;          // sealed client info, server side
inline constexpr size_t kMaxAppNameLen = 32;
inline constexpr int64_t kProtocolVersion = 2;
// The I/O buffer each side puts on the connection.
inline constexpr size_t kBufferSize = 4096;

enum class PeerGoneReason : uint8_t {
  kDisconnected = 0x00,   // the peer left this server
  kNotHere = 0x01,        // the server has never seen the destination
  kMeshConnBroke = 0x02,  // a mesh server lost its link to the peer
};

// Bits of a peer-present frame's flags byte.
enum PeerPresentFlags : uint8_t {
  kPeerPresentIsRegular = 0x1,
  kPeerPresentIsMeshPeer = 0x2,
  kPeerPresentIsProber = 0x4,
  kPeerPresentNotIdeal = 0x8,
};

struct FrameHeader {
  FrameType type{};
  uint32_t len = 0;
};

// "short buffer"
const Error& ErrShortBuffer();

// The 5 header bytes; not flushed.
Error WriteFrameHeader(BufWriter& w, FrameType t, uint32_t len);
// Header and payload, flushed; over 10 MiB: "unreasonably large frame write".
Error WriteFrame(BufWriter& w, FrameType t, std::span<const uint8_t> payload);
Result<FrameHeader> ReadFrameHeader(BufReader& r);

struct ReadFrameResult {
  FrameHeader header;
  Error err;  // ErrShortBuffer when the payload was longer than buf
};
// Reads one frame of at most `limit` payload bytes ("frame header size %d
// exceeds reader limit of %d" otherwise, with nothing more read) into buf;
// a longer payload's tail is read and dropped.
ReadFrameResult ReadFrame(BufReader& r, uint32_t limit, std::span<uint8_t> buf);

// At most 32 bytes, each printable ASCII (0x20-0x7E); the empty name is valid.
bool ValidAppName(std::string_view name);

}  // namespace halvern::zuzu
