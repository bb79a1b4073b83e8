// Neutral stand-ins for behaviour that later work fills in. Each keeps its
// caller's steps in place and answers what "nothing configured" means.
#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"

namespace halvern::ipnlocal {

// Filled in with profile switching.
void LocalBackend::SwitchToBestProfile(const std::string&) {}

}  // namespace halvern::ipnlocal
