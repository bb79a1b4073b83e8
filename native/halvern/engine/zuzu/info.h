// File: zuzu/info.h
//
// The JSON records sealed into the handshake: the client's ClientInfo (in
// the client-info frame) and the server's ServerInfo (the server-info
// frame). Member order and omissions are part of the wire form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "types/key/zuzu.h"

namespace halvern::zuzu {

struct ClientInfo {
  key::ZUZUMesh mesh_key;  // "meshKey", left out when zero
  int64_t version = 0;     // "version"
  bool can_ack_pings = false;  // "CanAckPings", always written
  bool is_prober = false;      // "IsProber", left out when false
  std::string app_name;        // "AppName", left out when empty

  std::string MarshalJSON() const;
  // Mesh keys are compared in constant time.
  bool Equal(const ClientInfo& o) const;
};

// Members may be absent; unknown members are ignored.
Result<ClientInfo> ParseClientInfo(std::string_view json);

struct ServerInfo {
  int64_t version = 0;
  int64_t token_bucket_bytes_per_second = 0;
  int64_t token_bucket_bytes_burst = 0;

  std::string MarshalJSON() const;
};

Result<ServerInfo> ParseServerInfo(std::string_view json);

}  // namespace halvern::zuzu
