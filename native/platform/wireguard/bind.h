// File: platform/wireguard/bind.h
//
// The UDP bind the engine supplies: receive functions handed out by Open,
// batched sends with headroom, and endpoints made from text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/netip/netip.h"
#include "platform/wireguard/flood_filter.h"
#include "platform/wireguard/messages.h"

namespace halvern::wireguard {

// Bytes in front of every message given to Send that a bind may overwrite,
// so an encapsulating header is written in place.
inline constexpr size_t kSendOffset = 8;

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

  // An endpoint whose peer the bind does not know yet. The device tells it
  // who sent its packets instead of moving that peer onto it.
  virtual bool PeerAware() const { return false; }
  // The initiator's static key, once an initiation from here decrypted.
  virtual void InitiationMessagePublicKey(const Key& /*peer*/) {}
  // The peer's key, once a packet from here authenticated.
  virtual void FromPeer(const Key& /*peer*/) {}
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// One datagram slot of a receive batch. The receiver may point `data` at
// another slot's buffer of the same batch (one large read cut into several
// messages); the message is then at data + offset.
struct RecvPacket {
  uint8_t* data = nullptr;  // caller's buffer of `cap` bytes
  size_t cap = 0;
  size_t offset = 0;  // filled by the receiver
  size_t size = 0;    // filled by the receiver; 0: nothing in this slot
  EndpointPtr endpoint;  // filled by the receiver
};

// Fills at least one slot and returns how many leading slots the read
// covered (some may be empty); an error once the bind closed.
using ReceiveFunc = std::function<Result<size_t>(std::span<RecvPacket> pkts)>;

struct BindOpened {
  std::vector<ReceiveFunc> receive;  // the device runs one receive task each
  uint16_t port = 0;                 // the port in use
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Starts listening on `port` (0: any). Fails while already open.
  virtual Result<BindOpened> Open(uint16_t port) = 0;
  // Makes every receive function return; Open may be called again.
  virtual Error Close() = 0;
  // Sends each buffer from `offset` on as one datagram to `ep`; the bytes
  // before `offset` belong to the bind.
  virtual Error Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep, size_t offset) = 0;
  // Makes an endpoint from text; an error for text that names nothing.
  virtual Result<EndpointPtr> ParseEndpoint(std::string_view s) = 0;
  // Datagrams one receive function call or Send may move.
  virtual size_t BatchSize() = 0;
  // Under a flood of handshake initiations or forged data messages the
  // device asks the bind to drop most of them before they are read
  // (flood_filter.h); nullopt lifts the filter. Returns whether the bind
  // filters: one that cannot leaves the work to the device, which then
  // samples data messages from unknown sources itself.
  virtual bool FilterFloods(const std::optional<FloodFilter>& /*f*/) { return false; }
};

}  // namespace halvern::wireguard
