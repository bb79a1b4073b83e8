// File: platform/sftp/packet_io.h
//
// Framing of SFTP packets on a byte stream.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "net/netio/conn.h"
#include "platform/sftp/wire.h"

namespace halvern::sftp {

// A packet whose length field is over the limit; `head` holds what followed
// it, up to the type and request id, so that a server can still answer it.
class PacketTooLong final : public ErrorImpl {
 public:
  PacketTooLong(uint32_t length, Bytes head) : length_(length), head_(std::move(head)) {}
  std::string Message() const override;
  uint32_t length() const { return length_; }
  const Bytes& head() const { return head_; }

 private:
  uint32_t length_;
  Bytes head_;
};

// Reads one packet into *body (the bytes after the length field, from the
// type on). The stream's own errors pass unchanged (ErrEOF() at a clean end
// between packets); an empty packet is an error, one over max_len a
// PacketTooLong.
Error ReadPacket(netio::Conn& c, uint32_t max_len, Bytes* body);

}  // namespace halvern::sftp
