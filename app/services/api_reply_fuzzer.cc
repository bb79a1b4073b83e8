#include <cstddef>
#include <cstdint>
#include <string>

#include "app/services/api_client.h"
#include "app/services/api_error.h"
#include "app/util/json_strict.h"

// Any bytes as a service reply: an error reply always becomes an
// ApiException with a code; a share that parses writes back a record that
// parses to the same JSON; a tunnel that parses has real ports.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const halvern::Error e = velmora::services::ApiExceptionFromReply(500, body);
  const auto* api = halvern::As<velmora::services::ApiException>(e);
  if (api == nullptr || api->code.empty() || (api->hint && api->hint->empty())) __builtin_trap();
  (void)velmora::services::truncateForLog(body);
  halvern::Result<velmora::util::Json> doc = velmora::util::ParseJson(body);
  if (!doc.ok()) return 0;
  const auto tunnel = velmora::services::PublicTunnel::fromJson(*doc);
  if (tunnel.ok() && (tunnel->localPort < 1 || tunnel->localPort > 65535 || tunnel->ingressPort < 1 ||
                      tunnel->ingressPort > 65535)) {
    __builtin_trap();
  }
  halvern::Result<velmora::services::NodeShare> share = velmora::services::NodeShare::fromJson(*doc);
  if (!share.ok()) return 0;
  halvern::Result<velmora::services::NodeShare> again = velmora::services::NodeShare::fromJson(share->toJson());
  if (!again.ok() || again->toJson() != share->toJson()) __builtin_trap();
  return 0;
}
