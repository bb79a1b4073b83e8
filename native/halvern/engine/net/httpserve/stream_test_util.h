// File: net/httpserve/stream_test_util.h
//
// A raw HTTP/1.1 client end for tests that must see exactly what the server
// sends and when: heads, chunks and bodies read off a netio connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/netio/conn.h"
#include "runtime/chan.h"
#include "runtime/context.h"

namespace halvern::httpserve {

// Waits for a latch, failing the test after 10 s, far beyond what any wait
// here needs on a quiet machine; guards against a hang only.
inline bool AwaitLatch(const DoneChan& latch, const char* what) {
  constexpr auto kHangGuard = std::chrono::seconds(10);
  auto [ctx, cancel] = WithTimeout(Background(), kHangGuard);
  if (Select(Recv(latch), Recv(ctx.Done())) == 0) return true;
  ADD_FAILURE() << "waited " << kHangGuard.count() << " s for " << what;
  return false;
}

class RawClient {
 public:
  explicit RawClient(std::shared_ptr<netio::Conn> c) : c_(std::move(c)) {}

  netio::Conn& conn() { return *c_; }
  bool Send(std::string_view bytes) { return c_->Write(bytes).ok(); }

  // The status line and header fields, without the blank line; "" on EOF.
  std::string ReadHead() {
    if (!FillUntil("\r\n\r\n")) return "";
    const size_t end = buf_.find("\r\n\r\n");
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    return head;
  }
  std::string ReadN(size_t n) {
    while (buf_.size() < n && Fill()) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  // One chunk of a chunked body; "" for the last one.
  std::string ReadChunk() {
    if (!FillUntil("\r\n")) return "<eof>";
    const size_t nl = buf_.find("\r\n");
    const size_t size = std::strtoul(buf_.substr(0, nl).c_str(), nullptr, 16);
    buf_.erase(0, nl + 2);
    std::string data = ReadN(size);
    (void)ReadN(2);
    return data;
  }
  // Everything until the server closes.
  std::string ReadToEOF() {
    while (Fill()) {
    }
    return std::exchange(buf_, "");
  }

 private:
  bool Fill() {
    char tmp[4096];
    Result<size_t> n = c_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(tmp), sizeof(tmp)));
    if (!n.ok()) return false;
    buf_.append(tmp, *n);
    return true;
  }
  bool FillUntil(std::string_view marker) {
    while (buf_.find(marker) == std::string::npos) {
      if (!Fill()) return false;
    }
    return true;
  }

  std::shared_ptr<netio::Conn> c_;
  std::string buf_;
};

}  // namespace halvern::httpserve
