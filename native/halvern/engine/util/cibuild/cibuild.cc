/*
 * Decides from two environment variables; GITHUB_ACTIONS set to "false" still counts.
 */
#include "util/cibuild/cibuild.h"

#include "envknob/envknob.h"

namespace halvern::cibuild {

bool On() { return !envknob::Getenv("GITHUB_ACTIONS").empty() || envknob::Getenv("CI") == "true"; }

}  // namespace halvern::cibuild
