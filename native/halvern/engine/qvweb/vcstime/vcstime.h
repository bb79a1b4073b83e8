// File: qvweb/vcstime/vcstime.h
//
// Gives files that carry no modification time (built-in assets) the commit
// time of the source tree the program was built from, so conditional
// requests and "Last-Modified" work for them. Files that have a time keep it.
#pragma once

#include <string_view>

#include "base/time.h"
#include "util/rofs/rofs.h"

namespace halvern::vcstime {

// The build's commit time, read once; the zero Time when the build carries
// none.
Time ModTime();
// A commit time as the build records it (RFC 3339); zero for an empty or
// unreadable text.
Time ParseCommitTime(std::string_view text);

// fsys itself when it is null or mod is zero; else a file system whose
// files and directory entries without a time report mod.
rofs::FSPtr New(rofs::FSPtr fsys, Time mod);
// New(fsys, ModTime()).
rofs::FSPtr FS(rofs::FSPtr fsys);

}  // namespace halvern::vcstime
