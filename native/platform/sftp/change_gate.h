// File: platform/sftp/change_gate.h
//
// The server's changes to the file system, made as its write policy allows.
// Every operation answers 0 or an errno value; a change the policy refuses
// answers EACCES.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"
#include "platform/sftp/unique_fd.h"
#include "platform/sftp/wire.h"
#include "platform/sftp/write_policy.h"

namespace halvern::sftp {

class ChangeGate {
 public:
  // Opens the Beneath folder. Relative paths resolve against the working
  // folder (the process's current one when empty).
  static Result<ChangeGate> New(const WritePolicy& policy, std::string working_dir);

  bool unrestricted() const { return policy_.kind() == WritePolicy::Kind::kUnrestricted; }
  // Whether the policy lets changes make entries in the folder `dir`
  // (resolved as for a change), a hint for clients before they try.
  bool MayChangeIn(const std::string& dir) const;

  // open(2) with flags that change the file (write, create, truncate).
  int Open(const std::string& path, int flags, mode_t mode, UniqueFd* out) const;
  int Mkdir(const std::string& path, mode_t mode) const;
  int Remove(const std::string& path) const;
  int RemoveDir(const std::string& path) const;
  // `replace` false fails when newpath exists (SFTP v3 RENAME).
  int Rename(const std::string& oldpath, const std::string& newpath, bool replace) const;
  int Link(const std::string& oldpath, const std::string& newpath) const;
  int Symlink(const std::string& target, const std::string& link) const;
  // Applies size, owner, permissions (without set-ID and sticky bits) and
  // times, following a final link.
  int SetStat(const std::string& path, const Attrs& a) const;

 private:
  // Where a change happens: a folder descriptor (AT_FDCWD when none) and
  // the last element, or the whole path.
  struct Target {
    UniqueFd dir;
    std::string name;
    int at() const;
  };

  ChangeGate(WritePolicy policy, std::string base, UniqueFd root)
      : policy_(std::move(policy)), base_(std::move(base)), root_(std::move(root)) {}
  int Locate(const std::string& path, Target* t) const;
  // A clean absolute path strictly below the Beneath folder, relative to it.
  std::string RelativeToRoot(const std::string& abs) const;
  // openat2 below the target's folder under Beneath, plain openat otherwise.
  int OpenAt(const Target& t, int flags, mode_t mode, UniqueFd* out) const;

  WritePolicy policy_;
  std::string base_;  // what relative paths resolve against
  UniqueFd root_;     // the Beneath folder, O_PATH
};

// Applies the set fields of `a` to the file `path` names (following links).
int ApplyAttrs(const std::string& path, const Attrs& a);
// The same for an open descriptor.
int ApplyAttrs(int fd, const Attrs& a);

}  // namespace halvern::sftp
