// File: platform/wireguard/bind.h
//
// The UDP bind the engine supplies: batched send and receive of datagrams
// and endpoints made from text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/netip/netip.h"

namespace halvern::wireguard {

// Where a peer's datagrams go. Binds hand out shared endpoints and reuse them
// for repeated sources, so receiving does not allocate per packet.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // The destination as text ("1.2.3.4:51820").
  virtual std::string DstToString() const = 0;
  // The destination address for cookies (address bytes then port).
  virtual std::string DstToBytes() const = 0;
  virtual netip::AddrPort DstAddrPort() const = 0;
  // Forgets a cached source address (after roaming).
  virtual void ClearSrc() {}
};
using EndpointPtr = std::shared_ptr<Endpoint>;

struct RecvPacket {
  uint8_t* data = nullptr;  // caller's buffer of `cap` bytes
  size_t cap = 0;
  size_t size = 0;  // filled by Receive
  EndpointPtr endpoint;  // filled by Receive
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Starts listening on `port` (0: any); returns the port in use.
  virtual Result<uint16_t> Open(uint16_t port) = 0;
  // Unblocks Receive; Open may be called again.
  virtual Error Close() = 0;
  // Receives at least one and at most pkts.size() datagrams; an error after Close.
  virtual Result<size_t> Receive(std::span<RecvPacket> pkts) = 0;
  // Sends each buffer as one datagram to `ep`.
  virtual Error Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) = 0;
  // Makes an endpoint from text; an error for text that names nothing.
  virtual Result<EndpointPtr> ParseEndpoint(std::string_view s) = 0;
  // Datagrams one Receive or Send may move.
  virtual size_t BatchSize() = 0;
};

}  // namespace halvern::wireguard
