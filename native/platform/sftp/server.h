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
#include "platform/sftp/write_policy.h"

namespace halvern::sftp {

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
