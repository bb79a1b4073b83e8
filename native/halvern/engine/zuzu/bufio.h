// File: zuzu/bufio.h
//
// Buffered reading and writing on a Conn. The reader lends views into its
// buffer (Peek) so a frame that fits is handled without a copy; a view stays
// valid until the next call on the reader. Neither is safe for concurrent
// use: the owner serialises access (the relay client through its write
// mutex and its single reader task).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "net/netio/conn.h"

namespace halvern::zuzu {

// "bufio: buffer full"
const Error& ErrBufferFull();

class BufReader {
 public:
  // `initial` holds bytes already read from c by someone else (an HTTP
  // parser's surplus); they come out first.
  BufReader(std::shared_ptr<netio::Conn> c, size_t size, std::span<const uint8_t> initial = {});

  size_t Size() const { return buf_.size(); }
  size_t Buffered() const { return end_ - start_; }
  // The next n bytes without consuming them; ErrBufferFull when n exceeds
  // the buffer.
  Result<std::span<const uint8_t>> Peek(size_t n);
  // Skips n bytes; the count skipped and the error that cut it short.
  size_t Discard(size_t n, Error* err);
  // Fills out completely (EOF midway: "unexpected EOF").
  Error ReadFull(std::span<uint8_t> out);

 private:
  // Reads once from the connection into the free tail.
  Error Fill();

  std::shared_ptr<netio::Conn> conn_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

class BufWriter {
 public:
  BufWriter(std::shared_ptr<netio::Conn> c, size_t size);

  size_t Available() const { return buf_.size() - used_; }
  // Buffers data, writing through when it does not fit.
  Error Write(std::span<const uint8_t> data);
  Error WriteByte(uint8_t b) { return Write(std::span<const uint8_t>(&b, 1)); }
  Error Flush();

 private:
  std::shared_ptr<netio::Conn> conn_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

}  // namespace halvern::zuzu
