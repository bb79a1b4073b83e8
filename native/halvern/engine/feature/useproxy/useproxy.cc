/*
 * Connects the registry's proxy hooks to the functions of qvhttpproxy, so that callers reach them
 * through the registry alone.
 */
#include "feature/useproxy/useproxy.h"

#include "feature/feature.h"
#include "net/qvhttpproxy/qvhttpproxy.h"

namespace halvern::useproxy {

void Init() {
  constexpr std::string_view kName = "useproxy";
  // Registration comes first: when it is refused, all five slots stay as they were.
  if (!feature::Register(kName)) return;
  feature::HookProxyFromEnvironment.Set(qvhttpproxy::ProxyFromEnvironment, kName);
  feature::HookProxyInvalidateCache.Set(qvhttpproxy::InvalidateCache, kName);
  feature::HookProxyGetAuthHeader.Set(qvhttpproxy::GetAuthHeader, kName);
  feature::HookProxySetSelfProxy.Set([](std::vector<std::string> addrs) { qvhttpproxy::SetSelfProxy(addrs); }, kName);
  feature::HookProxySetTransportGetProxyConnectHeader.Set(qvhttpproxy::SetTransportGetProxyConnectHeader, kName);
}

}  // namespace halvern::useproxy
