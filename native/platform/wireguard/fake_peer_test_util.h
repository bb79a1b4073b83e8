// File: platform/wireguard/fake_peer_test_util.h
//
// Peers for tests of tables that only compare peer identities.

#pragma once

#include <memory>

namespace halvern::wireguard {

class Peer;

// A distinct peer identity that is never dereferenced. It aliases an owner
// of its own: an owning pointer to a Peer would write the Peer's weak
// self-reference into the allocation, which holds no Peer.
inline std::shared_ptr<Peer> FakePeer() {
  auto owner = std::make_shared<char>();
  return std::shared_ptr<Peer>(owner, reinterpret_cast<Peer*>(owner.get()));
}

}  // namespace halvern::wireguard
