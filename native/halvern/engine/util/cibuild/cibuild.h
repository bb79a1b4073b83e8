// File: util/cibuild/cibuild.h
//
// Whether the process runs in a continuous-integration job.
#pragma once

namespace halvern::cibuild {

// "GITHUB_ACTIONS" is non-empty, or "CI" is exactly "true". Read on every
// call.
bool On();

}  // namespace halvern::cibuild
