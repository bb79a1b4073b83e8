// File: platform/ssh/handshake.h
//
// Brings a byte stream from the version exchange through key exchange and
// "none" authentication to a `PacketLayer` the connection protocol runs on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "net/netio/conn.h"
#include "platform/ssh/budget.h"
#include "platform/ssh/host_keys.h"
#include "platform/ssh/packet_layer.h"
#include "platform/ssh/rekey_policy.h"
#include "platform/ssh/wire.h"
#include "qvtime/clock.h"

namespace halvern::ssh {

struct ServerHandshakeConfig {
  std::shared_ptr<const HostKeys> host_keys;
  // Judges a "none" login by the remote address and the user name; false
  // refuses it.
  std::function<bool(const netio::Addr& remote, const std::string& user)> authorize;
  // Version exchange, key exchange and authentication together.
  Duration timeout = std::chrono::seconds(30);
  RekeyPolicy rekey;
  std::shared_ptr<qvtime::Clock> clock;  // nullptr: the system clock
  // Charged with what the connection holds during a re-key; none: no budget.
  std::shared_ptr<Budget> budget;
};

// What a client offers, in its order of preference; an empty list offers
// every algorithm we speak of its kind (AEAD ciphers first). Names we do not
// speak are refused.
struct ClientAlgorithms {
  std::vector<std::string> host_keys;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
};

struct ClientHandshakeConfig {
  std::string user;
  // Judges the server's host key (its wire blob); an error ends the
  // handshake. Accepting any key is the caller's choice to make.
  std::function<Error(const netio::Addr& remote, ByteView host_key)> check_host_key;
  Duration timeout = std::chrono::seconds(30);
  RekeyPolicy rekey;
  std::shared_ptr<qvtime::Clock> clock;  // nullptr: the system clock
  ClientAlgorithms algorithms;
};

struct ServerSession {
  std::unique_ptr<PacketLayer> packets;
  std::string user;
};

Result<ServerSession> ServerHandshake(std::shared_ptr<netio::Conn> conn, const ServerHandshakeConfig& cfg);
Result<std::unique_ptr<PacketLayer>> ClientHandshake(std::shared_ptr<netio::Conn> conn,
                                                     const ClientHandshakeConfig& cfg);

}  // namespace halvern::ssh
