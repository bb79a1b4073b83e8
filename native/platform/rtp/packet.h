// File: platform/rtp/packet.h
//
// One RTP packet (RFC 3550) with its header-extension elements in the one-
// and two-byte forms of RFC 8285. Parsing checks every length against the
// buffer before it reads a field and names why it refused a packet.
//
//   rtp::Packet p;
//   if (rtp::DropReason why = rtp::Parse(datagram, &p); why != rtp::DropReason::kNone) ...
//   p.SetExtension(rtp::kExtTransportSeq, seq_bytes);
//   rtp::Bytes out = p.Marshal();
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/rtp/seq.h"
#include "platform/rtp/wire.h"

namespace halvern::rtp {

enum class DropReason {
  kNone,
  kShortHeader,       // fewer than 12 bytes
  kBadVersion,        // version is not 2
  kShortCSRC,         // the CSRC list runs past the end
  kShortExtension,    // the extension header or its words run past the end
  kBadExtension,      // an element runs past the extension's words
  kBadPadding,        // padding count 0 or larger than what follows the header
};

std::string_view DropReasonText(DropReason r);

struct Extension {
  uint8_t id = 0;
  Bytes data;
};

struct Header {
  bool marker = false;
  uint8_t payload_type = 0;
  RtpSeq seq;
  RtpTimestamp timestamp;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;
  // Whether the extension bit is set. With a profile that is neither form of
  // RFC 8285 the words are kept whole in `raw_extension`.
  bool extension = false;
  uint16_t extension_profile = 0;
  std::vector<Extension> extensions;
  Bytes raw_extension;
};

struct Packet {
  Header header;
  Bytes payload;

  // The element with that id, or null.
  const Extension* FindExtension(uint8_t id) const;
  // Adds or replaces an element. The one-byte form holds ids 1..14 with 1..16
  // bytes; anything else switches the packet to the two-byte form (ids
  // 1..255, up to 255 bytes).
  Error SetExtension(uint8_t id, ByteView data);
  // The serialised packet: the extension elements in order, zero-padded to
  // whole words; no RTP padding.
  Bytes Marshal() const;
  size_t MarshalSize() const;
};

// The marshalled size of the header with its extension words.
size_t HeaderSize(const Header& h);

// Parses one datagram; `out` is written only when the result is kNone.
DropReason Parse(ByteView in, Packet* out);

}  // namespace halvern::rtp
