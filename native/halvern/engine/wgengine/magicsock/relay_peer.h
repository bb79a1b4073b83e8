// File: wgengine/magicsock/relay_peer.h
//
// What the peer relay manager needs of a peer, and the event-bus records
// that carry allocation requests to a peer-relay server on this node and its
// answers back.
#pragma once

#include <optional>

#include "disco/disco.h"
#include "net/netip/netip.h"
#include "types/key/disco.h"
#include "types/key/node.h"

namespace halvern::magicsock {

struct AddrQuality;

// The peer side the manager works for. The manager's loop calls only
// RelayPeerNodeKey and RelayPeerDiscoKey, which take no lock of the peer's;
// the other two run on tasks of their own.
class RelayPeer {
 public:
  virtual ~RelayPeer() = default;
  virtual key::NodePublic RelayPeerNodeKey() const = 0;
  // The peer's disco key in use; none before one is known.
  virtual std::optional<key::DiscoPublic> RelayPeerDiscoKey() const = 0;
  // The peer's home relay region as a relay path; invalid when none.
  virtual netip::AddrPort RelayPeerZuzuAddr() const = 0;
  // A handshake through a relay server completed.
  virtual void UDPRelayEndpointReady(const AddrQuality& q) = 0;
};

// Asks a peer-relay server on this node for an endpoint.
struct UDPRelayAllocReq {
  key::NodePublic RxFromNodeKey;
  key::DiscoPublic RxFromDiscoKey;
  disco::AllocateUDPRelayEndpointRequest Message;
};

// A server's answer; the keys repeat those of the request.
struct UDPRelayAllocResp {
  key::NodePublic ReqRxFromNodeKey;
  key::DiscoPublic ReqRxFromDiscoKey;
  disco::AllocateUDPRelayEndpointResponse Message;
};

}  // namespace halvern::magicsock
