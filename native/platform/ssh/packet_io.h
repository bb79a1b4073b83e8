// File: platform/ssh/packet_io.h
//
// The binary packet protocol (RFC 4253 section 6): uint32 packet length,
// byte padding length, payload, at least 4 bytes of random padding, then the
// tag of the direction's cipher. `PacketWriter` frames and seals,
// `PacketReader` checks and opens; each keeps its direction's sequence
// number and counts what it carried since the last change of keys.
//
// A packet whose length is 0, above kMaxPacket or not a multiple of the block,
// whose padding leaves no payload or is shorter than 4 bytes, or whose tag is
// wrong is a protocol error (kDisconnectMacError for the tag): the stream
// cannot be trusted beyond it. Neither class locks; the transport serialises
// each.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "net/netio/conn.h"
#include "platform/ssh/buffered_reader.h"
#include "platform/ssh/cipher.h"
#include "platform/ssh/wire.h"

namespace halvern::ssh {

// Counts of one direction since its keys last changed.
struct Traffic {
  uint64_t bytes = 0;
  uint64_t packets = 0;
};

class PacketWriter {
 public:
  explicit PacketWriter(netio::Conn& conn) : conn_(conn), cipher_(NewPlaintextCipher()) {}

  // Frames, seals and writes one payload of 1 to kMaxPayload bytes, then
  // counts it.
  Error Write(ByteView payload);
  // Takes new keys for the packets after the current one.
  void SetCipher(std::unique_ptr<PacketCipher> cipher);
  void ResetSequence() { seq_ = 0; }
  uint32_t sequence() const { return seq_; }
  const Traffic& traffic() const { return traffic_; }

 private:
  netio::Conn& conn_;
  std::unique_ptr<PacketCipher> cipher_;
  uint32_t seq_ = 0;
  Traffic traffic_;
  Bytes buf_;
};

class PacketReader {
 public:
  explicit PacketReader(BufferedReader& in) : in_(in), cipher_(NewPlaintextCipher()) {}

  // The next packet's payload. Its sequence number is last_sequence().
  Result<Bytes> Read();
  void SetCipher(std::unique_ptr<PacketCipher> cipher);
  void ResetSequence() { seq_ = 0; }
  uint32_t last_sequence() const { return seq_ - 1; }
  const Traffic& traffic() const { return traffic_; }

 private:
  BufferedReader& in_;
  std::unique_ptr<PacketCipher> cipher_;
  uint32_t seq_ = 0;
  Traffic traffic_;
};

}  // namespace halvern::ssh
