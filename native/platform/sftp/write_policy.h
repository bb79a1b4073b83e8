// File: platform/sftp/write_policy.h
//
// `WritePolicy`: which changes to the file system an SFTP server makes;
// reading is never limited by it.
#pragma once

#include <string>
#include <utility>

namespace halvern::sftp {

class WritePolicy {
 public:
  enum class Kind { kUnrestricted, kReadOnly, kBeneath };

  // Every change the user may make.
  static WritePolicy Unrestricted() { return WritePolicy(Kind::kUnrestricted, ""); }
  // No change at all: opening for write, create, truncate or append,
  // SETSTAT and FSETSTAT, REMOVE, RMDIR, RENAME, MKDIR, SYMLINK and the
  // rename and link extensions are answered "permission denied".
  static WritePolicy ReadOnly() { return WritePolicy(Kind::kReadOnly, ""); }
  // Changes strictly below `dir` only. Every path of a change (both paths
  // of a rename or link, and where a symbolic link points) is resolved
  // (against the working folder as for reading, a link's target against the
  // link's folder), cleaned, and must lie below `dir`; the change is then
  // made through descriptors the kernel opens beneath `dir`, so that a link
  // inside that leads out, whatever its text or later renames, or a folder
  // swapped meanwhile, cannot carry it outside. A new symbolic link stays
  // only when the kernel, too, resolves it beneath `dir` (a dangling one
  // by its text). Refusals are "permission denied".
  static WritePolicy Beneath(std::string dir) { return WritePolicy(Kind::kBeneath, std::move(dir)); }

  Kind kind() const { return kind_; }
  const std::string& dir() const { return dir_; }

 private:
  WritePolicy(Kind kind, std::string dir) : kind_(kind), dir_(std::move(dir)) {}
  Kind kind_;
  std::string dir_;
};

}  // namespace halvern::sftp
