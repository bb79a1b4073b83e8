#include "net/http2serve/server.h"

#include "net/netio/accept_loop.h"

#include <chrono>
#include <vector>

#include "net/netio/flusher.h"

namespace halvern::http2serve {
namespace {

// How long a closing connection may take to send what was already queued.
constexpr Duration kFinalWriteWait = 5 * kSecond;

}  // namespace

const Error& ErrServerClosed() {
  static const Error& e = *new Error(Error::New("http2: Server closed"));
  return e;
}

Server::Server(Handler handler, Options opts)
    : handler_(std::move(handler)), opts_(opts), pool_({"h2-handler", opts.handler_workers, 10 * kSecond}) {}

Server::~Server() {
  Close();
  conn_tasks_.Wait();
  pool_.Close();
}

Error Server::Serve(std::shared_ptr<netio::Listener> ln, netio::LogLine log) {
  {
    MutexLock lk(mu_);
    if (shutting_down_) return ErrServerClosed();
    listeners_.insert(ln);
  }
  netio::AcceptLoop(
      "http2", *ln,
      [this](std::shared_ptr<netio::Conn> c) {
        if (conn_tasks_.TryGo("h2-conn", [this, c] { ServeConn(c); })) (void)c->Close();
      },
      std::move(log));
  MutexLock lk(mu_);
  listeners_.erase(ln);
  return shutting_down_ ? ErrServerClosed() : netio::ErrClosed();
}

void Server::ServeConn(std::shared_ptr<netio::Conn> conn) {
  auto live = std::make_shared<Live>();
  live->conn = conn;
  // The session and the flusher point at each other through callbacks; the
  // flusher is reached through a weak handle so the pair does not keep
  // itself alive once the connection is done.
  auto flusher = std::make_shared<std::shared_ptr<netio::Flusher>>();
  std::weak_ptr<std::shared_ptr<netio::Flusher>> weak_flusher = flusher;
  auto on_output = [weak_flusher, conn] {
    std::shared_ptr<std::shared_ptr<netio::Flusher>> f = weak_flusher.lock();
    if (f && *f) (void)(*f)->Flush();
  };
  Result<std::shared_ptr<Session>> s = Session::New(
      opts_, conn->RemoteAddr().String(),
      [this](Request req, std::shared_ptr<ResponseWriter> w) {
        Error err = pool_.TrySubmit(
            [this, req = std::move(req), w]() mutable { handler_(std::move(req), std::move(w)); });
        if (err) (void)w->WriteHeader(503);
      },
      on_output);
  if (!s.ok()) {
    (void)conn->Close();
    return;
  }
  live->session = *s;
  std::weak_ptr<Session> weak_session = *s;
  *flusher = std::make_shared<netio::Flusher>(conn, [weak_session, conn]() -> std::string {
    std::shared_ptr<Session> session = weak_session.lock();
    if (!session) return {};
    std::string out = session->TakeOutput();
    // The conversation ended with what was just taken; the peer gets it,
    // then the reader wakes to a closed connection.
    if (out.empty() && session->WantsClose()) (void)conn->Close();
    return out;
  });
  {
    MutexLock lk(mu_);
    if (shutting_down_) {
      (void)conn->Close();
      return;
    }
    live_.insert(live);
  }

  Session& session = **s;
  std::vector<uint8_t> buf(16 << 10);
  auto within = [](Duration d) { return d > Duration{} ? Time::Now().Add(d) : Time(); };
  const Time settings_deadline = within(opts_.settings_timeout);
  while ((*flusher)->Flush().ok()) {
    // Until the SETTINGS are in the connection has one fixed deadline; then
    // each read may wait for idle_timeout, again and again while a stream is
    // open (a long poll sends nothing for long).
    const bool settled = session.GotSettings();
    (void)conn->SetReadDeadline(settled ? within(opts_.idle_timeout) : settings_deadline);
    Result<size_t> n = conn->Read(buf);
    if (!n.ok() && settled && Is(n.error(), netio::ErrTimeout()) && session.ActiveStreams() > 0) continue;
    if (!n.ok()) break;
    if (session.Receive(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  // What is queued goes out before the close, within a bound: the GOAWAY
  // after bad input, or the last frames of a stream that a handler ended
  // just as the connection went idle, which its task may still be writing.
  (void)conn->SetWriteDeadline(Time::Now().Add(kFinalWriteWait));
  (void)(*flusher)->Drain();
  session.Close();
  (void)conn->Close();
  MutexLock lk(mu_);
  live_.erase(live);
  gone_cv_.SignalAll();
}

Error Server::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<Live>> live;
  {
    MutexLock lk(mu_);
    shutting_down_ = true;
    for (const auto& ln : listeners_) (void)ln->Close();
    live.assign(live_.begin(), live_.end());
  }
  for (const auto& l : live) l->session->Shutdown();
  // Wakes the wait below when ctx ends.
  std::function<bool()> stop = AfterFunc(ctx, [this] {
    MutexLock lk(mu_);
    gone_cv_.SignalAll();
  });
  Error err;
  {
    MutexLock lk(mu_);
    while (!live_.empty() && !ctx.IsDone()) gone_cv_.Wait(mu_);
    if (!live_.empty()) err = ctx.Err();
  }
  stop();
  if (err) {
    Close();
    // Closed connections end their reader at once.
    MutexLock lk(mu_);
    while (!live_.empty()) gone_cv_.Wait(mu_);
  }
  return err;
}

void Server::Close() {
  MutexLock lk(mu_);
  shutting_down_ = true;
  for (const auto& ln : listeners_) (void)ln->Close();
  for (const auto& l : live_) (void)l->conn->Close();
}

}  // namespace halvern::http2serve
