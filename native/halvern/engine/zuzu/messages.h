// File: zuzu/messages.h
//
// What a relay client receives: one value kind per server frame it handles.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "base/time.h"
#include "net/netip/netip.h"
#include "types/key/node.h"
#include "zuzu/frame.h"

namespace halvern::zuzu {

using PingData = std::array<uint8_t, kPingLen>;

struct ReceivedPacket {
  key::NodePublic source;
  // Points into the client's read buffer: valid until its next Recv.
  std::span<const uint8_t> data;
};
struct PeerGoneMessage {
  key::NodePublic peer;
  PeerGoneReason reason = PeerGoneReason::kDisconnected;
};
struct PeerPresentMessage {
  key::NodePublic key;
  netip::AddrPort ip_port;  // invalid when the frame carried none
  uint8_t flags = 0;        // PeerPresentFlags
  std::string app_name;
};
struct ServerInfoMessage {
  int64_t token_bucket_bytes_per_second = 0;
  int64_t token_bucket_bytes_burst = 0;
};
struct KeepAliveMessage {};
struct PingMessage {
  PingData data{};
};
struct PongMessage {
  PingData data{};
};
struct HealthMessage {
  std::string problem;  // empty: healthy again
};
struct ServerRestartingMessage {
  Duration reconnect_in{};
  Duration try_for{};
};

using ReceivedMessage = std::variant<ReceivedPacket, PeerGoneMessage, PeerPresentMessage, ServerInfoMessage,
                                     KeepAliveMessage, PingMessage, PongMessage, HealthMessage,
                                     ServerRestartingMessage>;

}  // namespace halvern::zuzu
