// File: platform/sftp/server.h
//
// An SFTP version 3 server on any byte stream: an SSH channel's "sftp"
// subsystem, or standard input and output.
//
//   sftp::ServerOptions o;
//   o.working_dir = home;
//   o.write = sftp::WritePolicy::Beneath(inbox);
//   Error err = sftp::Serve(*stream, o);
//
// One session handles its requests in order on the calling task. Relative
// paths resolve against the working folder (the process's current folder
// when it is empty), REALPATH(".") answers it, and absolute paths reach the
// whole file system with the rights of the process's user: the working
// folder is where browsing starts, not a limit. The write policy decides
// which changes are made; reading is never limited by it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/netio/conn.h"
#include "platform/sftp/handle_budget.h"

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

struct ServerOptions {
  std::string working_dir;
  WritePolicy write = WritePolicy::ReadOnly();
  // Asked before every change (writes to open files included): once it
  // says false the change is answered "permission denied" and the session
  // ends, because the right it started with was withdrawn. Empty: the
  // policy holds for the session's life.
  std::function<bool()> still_writable;
  // Shared by the sessions of one connection (NewHandleBudget); the
  // session's own cap and the process's budget apply besides. An open past
  // any of them fails with a message that names it; other handles go on.
  std::shared_ptr<ssh::Budget> connection_handles;
};

// Serves one session until the stream ends. Nil when the client ends the
// stream between requests; otherwise the error, also after a malformed or
// oversized request, which is answered "bad message" first, and after a
// change refused because `still_writable` said no. An error before any
// request when the Beneath folder cannot be opened.
Error Serve(netio::Conn& stream, const ServerOptions& options);

}  // namespace halvern::sftp
