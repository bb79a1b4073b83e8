// File: atomicfile/atomicfile.h
//
// Writes a file so that readers see either the old content or the complete
// new content, never a partial file, and a crash after success cannot lose
// it: the data goes to a fresh temporary file (mode 0600) in the same
// directory, is flushed, renamed over the path, and the directory is synced.
// Until the rename the path keeps its old content; on failure no temporary
// file is left behind. Concurrent writers of one path each use their own
// temporary file; the last rename wins.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace halvern::atomicfile {

// Replaces path with data and sets its permission bits to mode. Fails with
// "<path> already exists and is not a regular file" when path names a
// directory, a device or a link to one.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Appends all that is left to read on fd to out, retrying interrupted reads.
// Returns 0, or the errno of the read that failed. fd stays open.
int ReadToEnd(int fd, std::string& out);

// The operating system's rename, replacing an existing file.
Error Rename(const std::string& old_path, const std::string& new_path);

}  // namespace halvern::atomicfile
