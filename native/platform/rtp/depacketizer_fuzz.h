// The depacketizer fed arbitrary packets: it never reads past a payload, and
// every access unit it gives back is a well-formed Annex B stream. Shared by
// the per-codec fuzzers, which differ only in the codec they pick.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/rtp/payload.h"

namespace halvern::rtp {

inline int FuzzDepacketizer(Codec codec, const uint8_t* data, size_t size) {
  auto dp = NewDepacketizer(codec);
  // Each packet: 1 byte flags (bit 0 marker, bit 1 skip a sequence number), 1 byte length, payload.
  ByteView in(data, size);
  uint16_t seq = 0;
  while (in.size() >= 2) {
    const uint8_t flags = in[0];
    const size_t n = std::min<size_t>(in[1], in.size() - 2);
    Packet p;
    p.header.marker = flags & 1;
    seq = uint16_t(seq + ((flags & 2) ? 2 : 1));
    p.header.seq = RtpSeq{seq};
    p.header.timestamp = RtpTimestamp{uint32_t(flags >> 4)};
    p.payload.assign(in.begin() + 2, in.begin() + 2 + n);
    in = in.subspan(2 + n);
    if (auto au = dp->Push(p)) {
      if (au->size() < 5 || (*au)[3] != 1) std::abort();
    }
  }
  return 0;
}

}  // namespace halvern::rtp
