/*
 * Keeps at most one SSH server and decides who shuts it down. GetOrMake runs the factory under
 * makeMu_ without mu_, so Close can come in between; it therefore looks at closed_ again before it
 * stores the result.
 */
#include "ipn/ipnlocal/ssh_server.h"

#include "base/sprintf.h"

namespace halvern::ipnlocal {

Result<std::shared_ptr<SSHServer>> sshServerHolder::GetOrMake(const Factory& make) {
  MutexLock making(makeMu_);
  {
    MutexLock l(mu_);
    if (closed_) return Errorf("shutting down");
    if (server_) return server_;
  }
  if (!make) return Errorf("no SSH server support");
  Result<std::shared_ptr<SSHServer>> made = make();
  if (!made.ok()) return Errorf("newSSHServer: %w", made.error());
  {
    MutexLock l(mu_);
    if (!closed_) {
      server_ = *made;
      return server_;
    }
  }
  // Shutdown came while the server was being made: nobody else will stop it.
  if (*made) (*made)->Shutdown();
  return Errorf("shutting down");
}

std::shared_ptr<SSHServer> sshServerHolder::Current() const {
  MutexLock l(mu_);
  return server_;
}

std::shared_ptr<SSHServer> sshServerHolder::Take() {
  MutexLock l(mu_);
  // Moving out leaves server_ null, so handing out and forgetting are one step under the lock.
  return std::move(server_);
}

std::shared_ptr<SSHServer> sshServerHolder::Close() {
  MutexLock l(mu_);
  closed_ = true;
  return std::move(server_);
}

}  // namespace halvern::ipnlocal
