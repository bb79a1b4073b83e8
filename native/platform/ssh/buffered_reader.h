// File: platform/ssh/buffered_reader.h
//
// Reads a Conn through a buffer, so that the version line can be taken byte
// by byte without a read per byte and the packets that follow it in the same
// segment are not lost. Used by one task at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "net/netio/conn.h"

namespace halvern::ssh {

class BufferedReader {
 public:
  explicit BufferedReader(netio::Conn& conn) : conn_(conn) {}

  Result<uint8_t> ReadByte();
  // Fills `out` entirely: netio::ErrEOF() when the stream ends before its
  // first byte, netio::ErrUnexpectedEOF() when it ends within.
  Error ReadFull(std::span<uint8_t> out);

 private:
  Error Fill();

  netio::Conn& conn_;
  std::array<uint8_t, 16 * 1024> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace halvern::ssh
