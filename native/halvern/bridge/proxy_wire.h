// File: halvern/bridge/proxy_wire.h
//
// The local proxy's wire formats: a buffered reader over a client stream,
// the SOCKS5 greeting and request, and HTTP/1.x request heads and body
// framing. Kept apart from the bridge so fuzzers reach them directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/netio/conn.h"

namespace halvern::bridge {

// Reads through a buffer; Pending() hands back what was read ahead.
class BufReader {
 public:
  explicit BufReader(netio::Conn& c, size_t cap = 4096) : c_(c), cap_(cap) {}
  // The next byte, not consumed.
  Result<uint8_t> Peek();
  Result<uint8_t> ReadByte();
  Error ReadFull(std::span<uint8_t> out);
  // One line ending in LF (the LF and a CR before it removed); longer than
  // max: an error.
  Result<std::string> ReadLine(size_t max);
  // Up to n bytes that are buffered or arrive with one read.
  Result<std::string> ReadSome(size_t n);
  std::string TakePending();

 private:
  Error Fill();
  netio::Conn& c_;
  size_t cap_;
  std::string buf_;
  size_t pos_ = 0;
};

// SOCKS5: the reply codes and the 10-byte reply.
inline constexpr uint8_t kSocksOK = 0x00;
inline constexpr uint8_t kSocksFailure = 0x01;
inline constexpr uint8_t kSocksHostUnreachable = 0x04;
inline constexpr uint8_t kSocksCommandNotSupported = 0x07;
inline constexpr uint8_t kSocksAddrNotSupported = 0x08;
std::string SocksReply(uint8_t code);

// Runs the greeting and reads the request, writing the answers a failure
// calls for; the target "host:port" on success (nothing written yet).
Result<std::string> ReadSocks5(BufReader& r, netio::Conn& w);

struct HTTPHead {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string Get(std::string_view name) const;
};
// Reads one request head (at most 64 KiB).
Result<HTTPHead> ReadRequestHead(BufReader& r);
// Parses a head's text (lines ending in CRLF, without the final empty line).
Result<HTTPHead> ParseRequestHead(std::string_view text);

// An absolute "http://host[:port]/path" target: (host:port, origin form).
// Errors: not absolute, "https:" or another scheme, no host.
struct AbsoluteTarget {
  std::string hostport, origin;
};
Result<AbsoluteTarget> SplitAbsoluteTarget(std::string_view target);
// "host:port" with ":80" added when the authority has none.
std::string WithDefaultPort(std::string_view authority);

// Copies a request body with its framing (Content-Length or chunked) from r
// to w, raw.
Error CopyRequestBody(const HTTPHead& h, BufReader& r, netio::Conn& w);

std::string HTTPReply(int code, std::string_view reason, std::string_view body);

}  // namespace halvern::bridge
