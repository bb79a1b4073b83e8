// File: halvern/bridge/bytes_conn_test_util.h
//
// A Conn that reads a fixed text (in pieces of at most `chunk` bytes, then
// EOF) and records what is written, for fuzzers of the proxy's formats.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "net/netio/conn.h"

namespace halvern::bridgetest {

class BytesConn final : public netio::Conn {
 public:
  BytesConn(std::string in, size_t chunk) : in_(std::move(in)), chunk_(std::max<size_t>(chunk, 1)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= in_.size()) return netio::ErrEOF();
    const size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  Error Close() override { return {}; }
  Error CloseWrite() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  netio::Addr LocalAddr() const override { return {}; }
  netio::Addr RemoteAddr() const override { return {}; }

  std::string out;

 private:
  std::string in_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace halvern::bridgetest
