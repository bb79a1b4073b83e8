// File: net/netio/fuzzed_conn_test_util.h
//
// `FuzzedConn`: a `Conn` whose peer is a fuzzer's input, for protocol-level
// fuzz targets. Reads are cut from the input in pieces whose sizes the input
// chooses too: each read takes one control byte, then up to (control + 1)
// bytes of data; control 0xff makes that read fail with "fuzzed read error".
// The end of the input reads as ErrEOF(). Writes succeed and are counted, not
// kept. Close makes later reads and writes fail with ErrClosed() and wakes
// nothing, since no call blocks. Safe for concurrent use; the input must
// outlive the connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/mutex.h"
#include "net/netio/conn.h"

namespace halvern::netio {

class FuzzedConn final : public Conn {
 public:
  explicit FuzzedConn(std::span<const uint8_t> input) : input_(input) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    MutexLock l(mu_);
    if (closed_) return ErrClosed();
    if (input_.empty()) return ErrEOF();
    const uint8_t control = input_[0];
    input_ = input_.subspan(1);
    if (control == 0xff) return Error::New("fuzzed read error");
    const size_t n = std::min({buf.size(), input_.size(), size_t{control} + 1});
    if (n == 0) return ErrEOF();
    std::memcpy(buf.data(), input_.data(), n);
    input_ = input_.subspan(n);
    return n;
  }

  Result<size_t> Write(std::span<const uint8_t> buf) override {
    MutexLock l(mu_);
    if (closed_) return ErrClosed();
    written_ += buf.size();
    return buf.size();
  }

  Error Close() override {
    MutexLock l(mu_);
    if (closed_) return ErrClosed();
    closed_ = true;
    return Error();
  }
  Error CloseWrite() override { return Error(); }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }
  Addr LocalAddr() const override { return Addr{.network = "fuzz", .name = "local"}; }
  Addr RemoteAddr() const override { return Addr{.network = "fuzz", .name = "remote"}; }

  size_t Written() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return written_;
  }

 private:
  Mutex mu_;
  std::span<const uint8_t> input_ HV_GUARDED_BY(mu_);
  size_t written_ HV_GUARDED_BY(mu_) = 0;
  bool closed_ HV_GUARDED_BY(mu_) = false;
};

}  // namespace halvern::netio
