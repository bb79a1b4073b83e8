#include "control/controlclient/direct.h"

namespace halvern::controlclient {

// Placeholders until the map request lands, so the automatic client links.
Error Direct::PollNetMap(const Context&, NetmapUpdater&) { return Error::New("map poll not available yet"); }
Error Direct::SendUpdate(const Context&) { return Error::New("map update not available yet"); }

}  // namespace halvern::controlclient
