#include "platform/ssh/server.h"

#include <vector>

#include "net/netio/accept_loop.h"

namespace halvern::ssh {

namespace {

// How often a refused connection may be logged.
constexpr Duration kRefusalLogInterval = std::chrono::minutes(1);

// Connections from one host share a count, whatever their ports.
std::string AddressKey(const netio::Addr& a) { return a.ip.IsValid() ? a.ip.addr().String() : a.name; }

}  // namespace

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : std::make_shared<qvtime::DefaultClock>()) {}

Error Server::Serve(netio::Listener& ln) {
  std::shared_ptr<const HostKeys> keys = options_.host_keys;
  if (!keys && !options_.handshake) {
    HV_ASSIGN_OR_RETURN(keys, GenerateHostKeys());
  }
  netio::AcceptLoop("ssh", ln, [&](std::shared_ptr<netio::Conn> conn) {
    if (!Admit(conn)) {
      LogRefusal(conn->RemoteAddr());
      (void)conn->Close();
      return;
    }
    if (Error err = tasks_.TryGo("ssh-conn", [this, conn, keys] { ServeConn(conn, keys); })) {
      Authenticated(conn);
      Release(conn);
      LogRefusal(conn->RemoteAddr());
      (void)conn->Close();
    }
  }, options_.log);
  return netio::ErrClosed();
}

bool Server::Admit(const std::shared_ptr<netio::Conn>& conn) {
  // Asked before the lock: it may look the peer up.
  const std::string key = options_.source_of ? options_.source_of(conn->RemoteAddr()) : AddressKey(conn->RemoteAddr());
  MutexLock l(mu_);
  if (closed_ || conns_.size() >= options_.max_connections || unauthenticated_ >= options_.max_unauthenticated) {
    return false;
  }
  Source& from = per_source_[key];
  if (from.connections >= options_.max_per_source ||
      from.unauthenticated >= options_.max_unauthenticated_per_source) {
    if (from.connections == 0) per_source_.erase(key);
    return false;
  }
  ++from.connections;
  ++from.unauthenticated;
  conns_.emplace(conn, key);
  ++unauthenticated_;
  return true;
}

void Server::Authenticated(const std::shared_ptr<netio::Conn>& conn) {
  MutexLock l(mu_);
  --unauthenticated_;
  auto c = conns_.find(conn);
  if (c == conns_.end()) return;
  if (auto it = per_source_.find(c->second); it != per_source_.end()) --it->second.unauthenticated;
}

std::string Server::SourceOf(const std::shared_ptr<netio::Conn>& conn) {
  MutexLock l(mu_);
  auto c = conns_.find(conn);
  return c != conns_.end() ? c->second : AddressKey(conn->RemoteAddr());
}

void Server::Release(const std::shared_ptr<netio::Conn>& conn) {
  MutexLock l(mu_);
  auto c = conns_.find(conn);
  if (c == conns_.end()) return;
  auto it = per_source_.find(c->second);
  conns_.erase(c);
  if (it != per_source_.end() && --it->second.connections == 0) per_source_.erase(it);
}

void Server::LogRefusal(const netio::Addr& from) {
  {
    MutexLock l(mu_);
    const Time now = clock_->Now();
    if (!last_refusal_log_.IsZero() && now.Sub(last_refusal_log_) < kRefusalLogInterval) return;
    last_refusal_log_ = now;
  }
  if (options_.log) options_.log("ssh: too many connections, closing one from " + from.String());
}

Result<ServerSession> Server::Handshake(std::shared_ptr<netio::Conn> conn, std::shared_ptr<const HostKeys> keys,
                                        std::shared_ptr<Budget> budget, Context* conn_ctx) {
  if (options_.handshake) return options_.handshake(std::move(conn));
  std::function<bool(const netio::Addr&, const std::string&)> authorize = options_.authorize;
  if (options_.admit) {
    authorize = [this, conn_ctx](const netio::Addr& remote, const std::string& user) {
      Result<Context> admitted = options_.admit(remote, user);
      if (!admitted.ok()) {
        if (options_.log) options_.log("ssh: " + remote.String() + " refused: " + admitted.error().Message());
        return false;
      }
      *conn_ctx = *admitted;
      return true;
    };
  }
  ServerHandshakeConfig cfg{
      .host_keys = std::move(keys),
      .authorize = authorize ? authorize : [](const netio::Addr&, const std::string&) { return true; },
      .timeout = options_.handshake_timeout,
      .rekey = options_.rekey,
      .clock = options_.clock,
      .budget = std::move(budget),
  };
  return ServerHandshake(std::move(conn), cfg);
}

void Server::ServeConn(std::shared_ptr<netio::Conn> conn, std::shared_ptr<const HostKeys> keys) {
  Context conn_ctx;
  const std::shared_ptr<Budget> budget = NewConnectionBudget(SourceByteBudget(SourceOf(conn)));
  Result<ServerSession> hs = Handshake(conn, std::move(keys), budget, &conn_ctx);
  Authenticated(conn);
  // A client only sees its connection end; the reason is told here.
  if (!hs.ok() && options_.log) options_.log("ssh: handshake with " + conn->RemoteAddr().String() + ": " + hs.error().Message());
  if (hs.ok()) {
    // Declared before the connection, so that its tasks are joined after the
    // connection's reader has ended every channel they serve.
    TaskGroup sessions;
    SessionServer server(
        options_.handler, [&sessions](std::string name, std::function<void()> fn) {
          return sessions.TryGo(std::move(name), std::move(fn));
        },
        hs->user, conn->RemoteAddr(), budget);
    ConnectionOptions copts{.global_requests = options_.global_requests,
                            .parent = conn_ctx,
                            .budget = budget,
                            .idle_without_channels = std::chrono::seconds(kIdleWithoutChannelSeconds),
                            .clock = options_.clock};
    if (options_.handler) {
      copts.open_session = [&server](const std::shared_ptr<Channel>& ch) { return server.Open(ch); };
    }
    Connection c(std::move(hs->packets), std::move(copts));
    (void)c.Run();
    sessions.Wait();
  }
  (void)conn->Close();
  Release(conn);
}

void Server::Close() {
  std::vector<std::shared_ptr<netio::Conn>> open;
  {
    MutexLock l(mu_);
    closed_ = true;
    for (const auto& [c, key] : conns_) open.push_back(c);
  }
  for (const auto& c : open) (void)c->Close();
  tasks_.Wait();
}

size_t Server::Connections() {
  MutexLock l(mu_);
  return conns_.size();
}

size_t Server::Unauthenticated() {
  MutexLock l(mu_);
  return unauthenticated_;
}

Error Serve(netio::Listener& ln, ServerOptions options) {
  Server srv(std::move(options));
  return srv.Serve(ln);
}

}  // namespace halvern::ssh
