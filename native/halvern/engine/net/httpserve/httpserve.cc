/*
 * Runs a server from the first accept to the last connection's end: the accept loop records a
 * connection in conns_ and starts a task that runs ServeConn, while ServeHere does both on its
 * caller's task. The map, its active flags and shutting_down_ share mu_, so a new connection is
 * either recorded before the flag is set, where a later sweep finds it, or turned away. Shutdown
 * and the destructor both set the flag, close the listener and join the accept task before they go
 * through conns_.
 */
#include "net/httpserve/httpserve.h"

#include "net/netio/accept_loop.h"

namespace halvern::httpserve {

const Error& ErrServerClosed() {
  // Allocated and not deleted, so the reference stays valid while statics are being destroyed.
  static const Error& e = *new Error(Error::New("http: Server closed"));
  return e;
}

Server::Server(std::shared_ptr<netio::Listener> ln, httpapi::Handler handler, Options opts, ServeEndFunc on_serve_end)
    : ln_(std::move(ln)), handler_(std::move(handler)), opts_(opts), on_serve_end_(std::move(on_serve_end)) {
  std::tie(base_ctx_, cancel_base_) = WithCancel(Background());
  // A server that cannot accept is no use to its owner.
  accept_task_ = Go("http-accept", [this] { AcceptLoop(); });
}

Server::Server(httpapi::Handler handler, Options opts) : handler_(std::move(handler)), opts_(opts) {
  std::tie(base_ctx_, cancel_base_) = WithCancel(Background());
}

void Server::ServeHere(const std::shared_ptr<netio::Conn>& c) {
  {
    MutexLock lk(mu_);
    if (shutting_down_) {
      (void)c->Close();
      return;
    }
    conns_.emplace(c, false);
  }
  ServeConn(c);
}

Server::~Server() {
  {
    MutexLock lk(mu_);
    shutting_down_ = true;
  }
  if (ln_) (void)ln_->Close();
  accept_task_.Join();
  cancel_base_();
  {
    MutexLock lk(mu_);
    shutting_down_ = true;
    for (const auto& [c, active] : conns_) (void)c->Close();
  }
  conn_tasks_.Wait();
}

void Server::AcceptLoop() {
  netio::AcceptLoop(
      "http", *ln_,
      [this](std::shared_ptr<netio::Conn> c) {
        bool accepted;
        {
          MutexLock lk(mu_);
          accepted = !shutting_down_;
          if (accepted) conns_.emplace(c, false);
        }
        if (!accepted) {
          (void)c->Close();
          (void)ln_->Close();
          return;
        }
        // No task to serve it: the client sees the connection close.
        if (conn_tasks_.TryGo("http-conn", [this, c] { ServeConn(c); })) {
          (void)c->Close();
          Forget(c);
        }
      },
      opts_.log);
  if (on_serve_end_) on_serve_end_(ShuttingDown() ? ErrServerClosed() : netio::ErrClosed());
}

bool Server::MarkIdle(const std::shared_ptr<netio::Conn>& c) {
  MutexLock lk(mu_);
  auto it = conns_.find(c);
  // Checked under the lock that Shutdown sweeps with: a request that ends after the flag is set
  // cannot go back to waiting idle, where the sweep would have missed it.
  if (it == conns_.end() || shutting_down_) return false;
  it->second = false;
  return true;
}

void Server::MarkActive(const std::shared_ptr<netio::Conn>& c) {
  MutexLock lk(mu_);
  if (auto it = conns_.find(c); it != conns_.end()) it->second = true;
}

bool Server::ShuttingDown() {
  MutexLock lk(mu_);
  return shutting_down_;
}

void Server::Forget(const std::shared_ptr<netio::Conn>& c) {
  MutexLock lk(mu_);
  conns_.erase(c);
  SignalDrainedLocked();
}

void Server::SignalDrainedLocked() {
  // Forget and Shutdown can both find the map empty; the flag keeps drained_ from being closed
  // twice.
  if (!shutting_down_ || !conns_.empty() || drained_signalled_) return;
  drained_signalled_ = true;
  drained_.Close();
}

Error Server::Shutdown(const Context& ctx) {
  {
    MutexLock lk(mu_);
    if (shutting_down_) return ErrServerClosed();
    shutting_down_ = true;
  }
  if (ln_) (void)ln_->Close();
  // Once this task is done the accept loop adds no more connections, so the sweep below sees them
  // all.
  accept_task_.Join();
  {
    MutexLock lk(mu_);
    // Closing under the lock is safe: Close never blocks on the peer.
    for (const auto& [c, active] : conns_) {
      if (!active) (void)c->Close();
    }
    SignalDrainedLocked();
  }
  if (Select(Recv(drained_), Recv(ctx.Done())) == 0) return Error();
  cancel_base_();
  MutexLock lk(mu_);
  for (const auto& [c, active] : conns_) (void)c->Close();
  return ctx.Err();
}

}  // namespace halvern::httpserve
