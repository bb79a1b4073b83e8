// File: net/netutil/default_transport.h
//
// The engine's default HTTP transport settings.
#pragma once

#include <memory>

#include "net/httpclient/transport.h"

namespace halvern::netutil {

// A new transport on each call: proxy chosen from the process environment
// (loopback never proxied), dial limit 30 s with TCP keep-alive every 30 s,
// at most 100 idle connections kept, each for at most 90 s, TLS handshake
// limit 10 s, a wait of 1 s for "100 Continue". Callers replace the dial function or the proxy choice as they
// need.
std::unique_ptr<httpclient::Transport> NewDefaultTransport();

}  // namespace halvern::netutil
