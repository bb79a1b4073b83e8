// File: platform/sftp/fuzz_stream_test_util.h
//
// A stream for the fuzzers: reads give the input's bytes, then EOF; writes
// are counted and dropped.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>

#include "net/netio/conn.h"

namespace halvern::sftp::testing {

class InputStream final : public netio::Conn {
 public:
  explicit InputStream(std::span<const uint8_t> in) : in_(in) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return netio::ErrClosed();
    if (in_.empty()) return netio::ErrEOF();
    const size_t n = std::min(buf.size(), in_.size());
    std::memcpy(buf.data(), in_.data(), n);
    in_ = in_.subspan(n);
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (closed_) return netio::ErrClosed();
    written_ += buf.size();
    return buf.size();
  }
  using Conn::Write;
  Error Close() override {
    closed_ = true;
    return Error();
  }
  Error CloseWrite() override { return Error(); }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }
  netio::Addr LocalAddr() const override { return {"pipe", {}, "fuzz"}; }
  netio::Addr RemoteAddr() const override { return {"pipe", {}, "fuzz"}; }

 private:
  // Read by the client's reader task, closed by a caller.
  std::span<const uint8_t> in_;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> written_{0};
};

}  // namespace halvern::sftp::testing
