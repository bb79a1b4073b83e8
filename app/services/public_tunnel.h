// File: app/services/public_tunnel.h
//
// `PublicTunnel`: one public tunnel of the account as the service API
// describes it. The service assigns the ingress port that the engine listens
// on; the local port is the service on 127.0.0.1 that it leads to.
#pragma once

#include <cstdint>
#include <string>

#include "app/util/json_strict.h"
#include "base/result.h"

namespace velmora::services {

struct PublicTunnel {
  int64_t id = 0;
  std::string subdomain;
  int localPort = 0;
  int ingressPort = 0;
  std::string publicUrl;
  bool enabled = true;

  // Every key but "enabled" is required; a port outside 1..65535 or a
  // created_at/updated_at that is not an ISO 8601 date-time fails the record.
  static halvern::Result<PublicTunnel> fromJson(const util::Json& j);

  friend bool operator==(const PublicTunnel&, const PublicTunnel&) = default;
};

}  // namespace velmora::services
