#include "devnet/connserve/conn_server.h"

#include "net/netio/accept_loop.h"
#include "runtime/context.h"
#include "types/logger/lines.h"

namespace halvern::devnet {

namespace {

// Failed handshakes come at a stranger's connection rate.
constexpr int kHandshakeLogBurst = 3;

}  // namespace

ConnServer::ConnServer(connlimit::Limiter limiter, logger::Logf logf)
    : limiter_(std::move(limiter)),
      logf_(std::move(logf)),
      handshake_logf_(logger::RateLimitedFnWithClock(logf_, kMinute, kHandshakeLogBurst, 1, &Time::Now)) {}

Error ConnServer::Serve(std::string name, std::shared_ptr<netio::Listener> l, ServeFunc serve) {
  MutexLock lock(mu_);
  if (closed_) {
    (void)l->Close();
    return Error::New("connection server closed");
  }
  auto shared = std::make_shared<const ServeFunc>(std::move(serve));
  Result<Task> loop = TryGo(name + "-accept", [this, name, l, shared] { AcceptLoop(name, *l, shared); });
  if (!loop.ok()) {
    (void)l->Close();
    return Errorf("%s: starting the accept loop: %w", name, loop.error());
  }
  listeners_.push_back(std::move(l));
  loops_.push_back(std::move(*loop));
  return Error();
}

void ConnServer::Close() {
  std::vector<std::shared_ptr<netio::Listener>> listeners;
  std::set<std::shared_ptr<netio::Conn>> conns;
  std::vector<Task> loops;
  {
    MutexLock lock(mu_);
    closed_ = true;
    listeners.swap(listeners_);
    conns.swap(conns_);
    loops.swap(loops_);
  }
  // 1. Stop accepting: the loops' blocked Accept fails.
  for (const auto& l : listeners) (void)l->Close();
  // 2. End every connection; their tasks return from Read with an error.
  for (const auto& c : conns) (void)c->Close();
  // 3. Join the loops, then the connection tasks.
  for (Task& t : loops) t.Join();
  conn_tasks_.Wait();
}

void ConnServer::AcceptLoop(const std::string& name, netio::Listener& l,
                            const std::shared_ptr<const ServeFunc>& serve) {
  netio::AcceptLoop(
      name, l,
      [&](std::shared_ptr<netio::Conn> c) {
        const netip::Addr source = c->RemoteAddr().ip.addr();
        connlimit::Permit permit = limiter_.Acquire(source);
        if (!permit || !Track(c)) {
          (void)c->Close();
          return;
        }
        // The task's function must be copyable; the permit ends with the task.
        auto held = std::make_shared<connlimit::Permit>(std::move(permit));
        Error err = conn_tasks_.TryGo(name + "-conn", [this, c, held, serve] {
          (*serve)(c);
          Untrack(c);
        });
        if (err) {
          Untrack(c);
          (void)c->Close();
          limiter_.Refuse(source.Unmap().String(), err);
        }
      },
      logger::AsLines(logf_));
}

bool ConnServer::Track(const std::shared_ptr<netio::Conn>& c) {
  MutexLock lock(mu_);
  if (closed_) return false;
  conns_.insert(c);
  return true;
}

void ConnServer::Untrack(const std::shared_ptr<netio::Conn>& c) {
  MutexLock lock(mu_);
  conns_.erase(c);
}

Result<std::shared_ptr<tlsconn::Conn>> ConnServer::HandshakeTLS(const std::shared_ptr<netio::Conn>& raw,
                                                                std::shared_ptr<const tlsconn::KeyPair> certificate,
                                                                Duration timeout, std::string_view prefix) const {
  Result<std::shared_ptr<tlsconn::Conn>> conn =
      tlsconn::Server(raw, {.min_version = tlsconn::kVersionTLS12, .certificate = std::move(certificate)});
  if (!conn.ok()) {
    (void)raw->Close();
    return conn.error();
  }
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  Error err = (*conn)->Handshake(ctx);
  cancel();
  if (err) {
    handshake_logf_("%s: TLS handshake from %v: %v", prefix, raw->RemoteAddr().String(), err);
    (void)raw->Close();
    return err;
  }
  return conn;
}

}  // namespace halvern::devnet
