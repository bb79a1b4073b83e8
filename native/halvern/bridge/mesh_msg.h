// File: halvern/bridge/mesh_msg.h
//
// One-line messages between devices: the wire constants, the inbox item and
// the receiving side's line reader (the part that meets a stranger's bytes).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "net/netio/conn.h"

namespace halvern::bridge {

inline constexpr int kMeshMsgPort = 41642;
inline constexpr size_t kMeshMsgLineLimit = 32768;  // with the line feed
inline constexpr size_t kMeshMsgInboxLimit = 200;
inline constexpr uint8_t kMeshMsgAck = 0x06;

struct MeshMsgInboxItem {
  std::string payload;
  std::string from_id;
  std::string from_name;  // without the trailing dot
  std::string recv_at;    // UTC, whole seconds, "Z"
};

// The first line of c trimmed of white space, read from at most
// kMeshMsgLineLimit bytes; nullopt when the stream or the limit ends before
// a line feed. A read error other than the end of the stream is returned.
Result<std::optional<std::string>> ReadMeshMsgLine(netio::Conn& c);

// recvAt's form of t.
std::string MeshMsgTime(Time t);
// The drain's document: "[]" when empty.
std::string EncodeMeshMsgInbox(const std::vector<MeshMsgInboxItem>& items);

}  // namespace halvern::bridge
