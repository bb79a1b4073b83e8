// File: net/dns/resolver/engine_dialer.h
//
// The forwarder's and the resolver's dials taken from the engine's dialer.
// The forwarder keeps its small `ForwarderDialer` so that tests can hand it
// plain socket dials; inside an engine both come from here.
//
//   auto d = std::make_shared<qvdial::Dialer>();
//   d->SetNetMon(mon);
//   auto r = Resolver::New(logf, nullptr, EngineDialer(d), tracker, knobs);
#pragma once

#include <memory>

#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/resolver.h"
#include "net/qvdial/qvdial.h"

namespace halvern::resolver {

// User and system dials, the userspace-stack hooks (read now, so set them
// first) and the peer API client of `d`, which the dials keep alive.
ForwarderDialer ForwarderDialerFrom(const std::shared_ptr<qvdial::Dialer>& d);

// The resolver's dialer: `d`'s network monitor (set before this call) and
// its dials.
std::shared_ptr<const Dialer> EngineDialer(const std::shared_ptr<qvdial::Dialer>& d);

}  // namespace halvern::resolver
