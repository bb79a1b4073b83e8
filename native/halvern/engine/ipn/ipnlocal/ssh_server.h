// File: ipn/ipnlocal/ssh_server.h
//
// sshServerHolder: the node's SSH server, made on the first SSH connection
// and kept until the backend shuts down or the preferences stop wanting it.
// The server itself comes from the newSSHServer slot (tcp_handler_hooks.h);
// the holder only decides when one is made and who shuts it down.
//
// Thread safety. Any method may be called from any task. Two locks:
// makeMu_ serialises the making of a server, so that two first connections
// get one server, and is held while the factory runs. The factory is given
// the whole backend and may call into it, so makeMu_ is above the backend's
// mu_ and is never taken with mu_ held (only GetOrMake takes it). mu_
// guards the server and the closed flag, is below every other lock (the
// backend asks for the current server with its mu_ held) and is held for
// nothing but reading and writing them; no server method runs under it.
//
// Lifetime. A member of the backend. Close, at shutdown, hands the server
// out for the backend to shut down; a factory still running then shuts its
// own server down and reports "shutting down".
#pragma once

#include <functional>
#include <memory>

#include "base/mutex.h"
#include "base/result.h"
#include "ipn/ipnlocal/tcp_handler_hooks.h"

namespace halvern::ipnlocal {

class sshServerHolder {
 public:
  // Makes a server; null: no SSH server support in this build.
  using Factory = std::function<Result<std::shared_ptr<SSHServer>>()>;

  sshServerHolder() = default;
  sshServerHolder(const sshServerHolder&) = delete;
  sshServerHolder& operator=(const sshServerHolder&) = delete;

  // The server, made with make when there is none. Errors: "shutting
  // down" after Close; "newSSHServer: %w" when make fails (the next call
  // tries again); "no SSH server support" without a factory.
  Result<std::shared_ptr<SSHServer>> GetOrMake(const Factory& make) HV_EXCLUDES(makeMu_, mu_);
  // Null when none was made (or it was taken).
  std::shared_ptr<SSHServer> Current() const HV_EXCLUDES(mu_);
  // Forgets the server and hands it out; null when there was none. A later
  // connection makes a new one.
  std::shared_ptr<SSHServer> Take() HV_EXCLUDES(mu_);
  // Take, and no server is made after it.
  std::shared_ptr<SSHServer> Close() HV_EXCLUDES(mu_);

 private:
  Mutex makeMu_ HV_ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  std::shared_ptr<SSHServer> server_ HV_GUARDED_BY(mu_);
  bool closed_ HV_GUARDED_BY(mu_) = false;
};

}  // namespace halvern::ipnlocal
