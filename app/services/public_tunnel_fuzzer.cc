#include <cstddef>
#include <cstdint>
#include <string>

#include "app/services/public_access_service.h"
#include "app/services/public_tunnel.h"
#include "app/util/json_strict.h"

// Any bytes as a tunnel list from the service and as the engine's answer to
// opening an ingress listener: a list entry that parses has real ports; an
// answer is ok with no error or refused with no token, and ok exactly when
// the reply says so with readable texts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const velmora::services::OpenResult open = velmora::services::parseOpenResult(raw);
  if ((open.ok && open.error) || (!open.ok && open.token)) __builtin_trap();
  halvern::Result<velmora::util::Json> doc = velmora::util::ParseJson(raw);
  if (!doc.ok()) {
    if (open.ok || open.error) __builtin_trap();
    return 0;
  }
  const bool saysOk = doc->is_object() && doc->contains("ok") && (*doc)["ok"].is_boolean() && (*doc)["ok"].get<bool>();
  if (open.ok != (saysOk && (!doc->contains("token") || (*doc)["token"].is_string() || (*doc)["token"].is_null()) &&
                  (!doc->contains("error") || (*doc)["error"].is_string() || (*doc)["error"].is_null()))) {
    __builtin_trap();
  }
  const velmora::util::Json* list = doc->is_object() && doc->contains("tunnels") ? &(*doc)["tunnels"] : &*doc;
  if (!list->is_array()) return 0;
  for (const velmora::util::Json& entry : *list) {
    const auto tunnel = velmora::services::PublicTunnel::fromJson(entry);
    if (!tunnel.ok()) continue;
    if (tunnel->localPort < 1 || tunnel->localPort > 65535 || tunnel->ingressPort < 1 || tunnel->ingressPort > 65535 ||
        tunnel->subdomain != entry["subdomain"].get<std::string>()) {
      __builtin_trap();
    }
  }
  return 0;
}
