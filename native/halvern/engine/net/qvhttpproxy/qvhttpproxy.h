// File: net/qvhttpproxy/qvhttpproxy.h
//
// Which HTTP proxy the engine's own outbound requests go through, the
// credentials for CONNECT tunnels, and keeping the engine off a proxy that
// points back at a proxy this process serves. The state is process-wide:
// the environment is read on first use (later changes to it have no
// effect). Everything here may be called from any task.
//
// Log lines go to the process-wide log of this package (standard error
// unless replaced) and never hold a proxy password or a credential.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/httpclient/message.h"
#include "net/httpclient/transport.h"
#include "net/httpclient/url.h"
#include "types/logger/logger.h"

namespace halvern::qvhttpproxy {

// The proxy for req, or none, with the chooser's error when it has one.
// Each proxy is announced once per process: "qvhttpproxy: using proxy %q
// for URL: %q".
Result<std::optional<httpclient::URL>> ProxyFromEnvironment(const httpclient::Request& req);

// Forgets any time until which no proxy is used.
void InvalidateCache();

// Drops configured proxies equal to one of the given "host:port" addresses
// ("127.0.0.1" and "::1" count as "localhost").
void SetSelfProxy(const std::vector<std::string>& addrs);

// The "Proxy-Authorization" value for a proxy, possibly empty:
// QV_DEBUG_FAKE_PROXY_AUTH when set, else Basic credentials from the URL's
// user name and password (none without a password).
Result<std::string> GetAuthHeader(const httpclient::URL& proxy);

// Installs the transport's CONNECT header source (GetAuthHeader) and its
// response observer (one log line per CONNECT answer).
void SetTransportGetProxyConnectHeader(httpclient::Transport& t);

// Replaces the package's log (for the process or a test).
void SetLogf(logger::Logf logf);

namespace qvhttpproxy_internal {
// Forgets the configuration, the chooser and the announced proxies, so a
// test can change the environment.
void ResetForTest();
}  // namespace qvhttpproxy_internal

}  // namespace halvern::qvhttpproxy
