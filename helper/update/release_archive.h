// File: helper/update/release_archive.h
//
// Unpacking a release archive (tar + zstd) as root, where every entry is
// outside input until the whole tree is in place. Only what a release
// needs is taken: regular files (mode 0755 when any execute bit is set,
// else 0644; set-id bits never survive), directories (0755) and relative
// symbolic links that stay inside the tree. Absolute names, "..", hard
// links, devices, fifos and names written through a symbolic link are
// refused, and so is an archive past the size or entry caps.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace velmora::helper::update {

struct ArchiveLimits {
  uint64_t max_bytes = 1ull << 30;  // file contents, all entries together
  uint64_t max_entries = 20000;
  size_t max_name = 1024;
};

// An entry's name without "." parts ("" for the top itself), or an error
// when the name is absolute, empty or climbs with "..".
halvern::Result<std::string> EntryPath(const std::string& name);
// Whether a symbolic link at path with this target resolves inside the
// tree: relative, its leading ".." never above the top, no ".." after a
// name (which could climb out through another link).
bool LinkStaysInside(const std::string& path, const std::string& target);

// Unpacks what fd holds (read from its start) into the empty directory
// dir_fd, then syncs it to disk. On an error part of the tree may exist:
// the caller removes the directory.
halvern::Error UnpackRelease(int fd, int dir_fd, const ArchiveLimits& limits = {});

// The contents of the regular-file member named name (at most max bytes),
// or an error when the archive holds none.
halvern::Result<std::string> ReadMember(int fd, const std::string& name, size_t max);

}  // namespace velmora::helper::update
