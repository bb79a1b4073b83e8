// File: control/controlknobs/adapters.h
//
// The switches in the shape of parts that take function-valued knobs. Each
// adapter reads the switch at call time, so a refresh reaches those parts
// at once; an absent `Knobs` gives an adapter that reads off.
#pragma once

#include <functional>
#include <memory>

#include "control/controlknobs/controlknobs.h"
#include "net/dns/manager.h"

namespace halvern::controlknobs {

// The DNS manager's and forwarder's switches.
std::shared_ptr<const dns::Knobs> DNSKnobs(std::shared_ptr<const Knobs> k);
// The port mapper's DisableUPnPFunc.
std::function<bool()> DisableUPnPFunc(std::shared_ptr<const Knobs> k);

}  // namespace halvern::controlknobs
