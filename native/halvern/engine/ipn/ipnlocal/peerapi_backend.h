// File: ipn/ipnlocal/peerapi_backend.h
//
// The local backend as the peer API server sees it, and the in-network
// resolver as its DNS route sees it.
#pragma once

#include <memory>

#include "ipn/peerapi/backend.h"
#include "ipn/peerapi/server.h"

namespace halvern::resolver {
class Resolver;
}

namespace halvern::ipnlocal {

class LocalBackend;

// Holds the backend weakly: once it is gone, every lookup finds nothing.
std::shared_ptr<peerapi::Backend> newPeerAPIBackend(std::weak_ptr<LocalBackend> b);

// The backend behind the peer API's view of it; null once it is gone.
std::shared_ptr<LocalBackend> backendOfPeerAPI(peerapi::Backend& b);

// Null for a null resolver.
std::shared_ptr<peerapi::peerDNSQueryHandler> newPeerDNSQueryHandler(std::shared_ptr<resolver::Resolver> r);

}  // namespace halvern::ipnlocal
