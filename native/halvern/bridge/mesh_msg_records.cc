#include <array>
#include <cstdint>
#include <ctime>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "halvern/bridge/mesh_msg.h"
#include "net/netio/conn.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"

namespace halvern::bridge {

namespace {
constexpr size_t kMeshMsgReadBuffer = 4096;
}  // namespace

constexpr auto kMeshMsgInboxItemFields =
    wire::Fields(HV_WIRE_FIELD(MeshMsgInboxItem, payload), HV_WIRE_FIELD_AS(MeshMsgInboxItem, from_id, "fromId"),
                 HV_WIRE_FIELD_AS(MeshMsgInboxItem, from_name, "fromName"),
                 HV_WIRE_FIELD_AS(MeshMsgInboxItem, recv_at, "recvAt"));
HV_WIRE_DEFINE(MeshMsgInboxItem, kMeshMsgInboxItemFields)

Result<std::optional<std::string>> ReadMeshMsgLine(netio::Conn& c) {
  std::string line;
  std::array<uint8_t, kMeshMsgReadBuffer> buf;
  while (line.size() < kMeshMsgLineLimit) {
    const size_t want = std::min(buf.size(), kMeshMsgLineLimit - line.size());
    Result<size_t> n = c.Read(std::span<uint8_t>(buf.data(), want));
    if (!n.ok()) {
      if (Is(n.error(), netio::ErrEOF())) return std::optional<std::string>();
      return n.error();
    }
    const size_t start = line.size();
    line.append(reinterpret_cast<const char*>(buf.data()), *n);
    const size_t lf = line.find('\n', start);
    if (lf != std::string::npos) {
      line.resize(lf);
      return std::optional<std::string>(std::string(ascii::TrimSpace(line)));
    }
  }
  return std::optional<std::string>();
}

std::string MeshMsgTime(Time t) { return Time::Unix(t.Unix(), 0).UTC().FormatRFC3339Nano(); }

std::string EncodeMeshMsgInbox(const std::vector<MeshMsgInboxItem>& items) {
  if (items.empty()) return "[]";
  return wire::Marshal(items).value();
}

}  // namespace halvern::bridge
