// File: platform/rtp/payload.h
//
// RTP payload formats of H.264 (RFC 6184, non-interleaved mode) and H.265
// (RFC 7798, without DONL): payloaders that split an Annex B access unit
// into packet payloads, the packetizer that stamps them into RTP packets,
// and depacketizers that turn packets back into Annex B access units.
//
// The payloaders send each NAL unit whole when it fits and in fragments
// (FU-A, FU) when not; parameter sets travel together in one aggregation
// packet (STAP-A, AP) in front of the NAL unit that follows them; access
// unit delimiters and filler data are left out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/rtp/annexb.h"
#include "platform/rtp/packet.h"
#include "platform/rtp/seq.h"
#include "platform/rtp/wire.h"

namespace halvern::rtp {

enum class Codec { kH264, kHEVC };

class Payloader {
 public:
  virtual ~Payloader() = default;
  // The payloads of one access unit, each at most max_payload bytes.
  virtual std::vector<Bytes> Payload(ByteView access_unit, size_t max_payload) const = 0;
};

std::unique_ptr<Payloader> NewPayloader(Codec codec);

// Turns access units into packets of one stream. The sequencer may be
// shared with the packetizer this one replaces.
class Packetizer {
 public:
  Packetizer(Codec codec, uint8_t payload_type, uint32_t ssrc, std::shared_ptr<Sequencer> seq, size_t mtu = kMTU);

  // The packets of one access unit, all with the timestamp, the marker on
  // the last; none for an access unit without NAL units to send.
  std::vector<Packet> Packetize(ByteView access_unit, RtpTimestamp ts) const;

  Codec codec() const { return codec_; }
  uint8_t payload_type() const { return payload_type_; }
  uint32_t ssrc() const { return ssrc_; }
  const std::shared_ptr<Sequencer>& sequencer() const { return seq_; }

 private:
  Codec codec_;
  std::unique_ptr<Payloader> payloader_;
  uint8_t payload_type_;
  uint32_t ssrc_;
  std::shared_ptr<Sequencer> seq_;
  size_t max_payload_;
};

// Reassembles Annex B access units from packets given in sequence order.
// A fragmented NAL unit whose start was lost, or whose run has a gap in the
// sequence numbers, is dropped whole; an access unit whose marker packet
// never came is dropped when the next timestamp begins.
class Depacketizer {
 public:
  virtual ~Depacketizer() = default;

  // The finished access unit when this packet carries the marker.
  std::optional<Bytes> Push(const Packet& p);
  void Reset();

  // Payloads and fragment runs dropped so far.
  uint64_t dropped() const { return dropped_; }

 protected:
  virtual void Payload(ByteView payload) = 0;

  // A NAL unit sent whole; ends a fragment run still open.
  void AppendSingle(ByteView nal);
  // Aggregation packets: NAL units behind 16-bit sizes.
  void AppendAggregated(ByteView units);
  // Fragments of one NAL unit; `nal_header` is the rebuilt header of the
  // unit, given with its first fragment.
  void Fragment(bool start, bool end, ByteView nal_header, ByteView data);
  void Drop() { ++dropped_; }

 private:
  void DropFragments();

  Bytes au_;
  bool have_ts_ = false;
  RtpTimestamp ts_;
  bool have_seq_ = false;
  RtpSeq last_seq_;
  bool gap_ = false;  // the current packet does not follow the previous one
  bool in_fragment_ = false;
  Bytes fragment_;
  uint64_t dropped_ = 0;
};

std::unique_ptr<Depacketizer> NewDepacketizer(Codec codec);

}  // namespace halvern::rtp
