// Resolves a build path of a program (cmake/BuildPaths.cmake) against the
// folder the program runs from.
#pragma once

#include <cstddef>

namespace halvern::build_paths {

// Writes the folder of the running program joined with `relative`, made
// lexically normal, into out[0, size) with its terminating NUL. Ends the
// process with a message when the program's own path cannot be read or the
// result does not fit: a program left without its paths would only fail
// later and further from the cause.
void BesideProgram(const char* relative, char* out, std::size_t size);

}  // namespace halvern::build_paths
