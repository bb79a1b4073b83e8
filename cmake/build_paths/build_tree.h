// Resolves a build path (cmake/BuildPaths.cmake) against the build tree the
// running program belongs to.
#pragma once

#include <cstddef>

namespace halvern::build_paths {

// Writes the build tree's top folder joined with `relative`, made lexically
// normal, into out[0, size) with its terminating NUL. The top is the nearest
// folder at or above the program's own that holds CMakeCache.txt: a library
// with build paths may be linked into programs anywhere in the tree. Ends the
// process with a message when there is none, the program's path cannot be
// read or the result does not fit: a program left without its paths would
// only fail later and further from the cause.
void InBuildTree(const char* relative, char* out, std::size_t size);

}  // namespace halvern::build_paths
