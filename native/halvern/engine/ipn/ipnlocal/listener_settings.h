// File: ipn/ipnlocal/listener_settings.h
//
// The caps and deadlines of the node's listeners that peers reach: the peer
// API, serve and the web client. Each cap is shared by every listener of its
// kind, the userspace stack's intercepts included.
#pragma once

#include "base/time.h"
#include "net/connlimit/limits.h"
#include "net/httpserve/httpserve.h"

namespace halvern::ipnlocal {

struct ListenerSettings {
  connlimit::Limits peerAPI = connlimit::kPeerAPI;
  connlimit::Limits serve = connlimit::kServe;
  connlimit::Limits webClient = connlimit::kWebClient;
  // The deadlines of the HTTP/1.1 served on them (header, idle and body
  // reads) and of a TLS handshake on a serve port.
  httpserve::Options http;
  Duration tlsHandshakeTimeout = 10 * kSecond;
};

}  // namespace halvern::ipnlocal
