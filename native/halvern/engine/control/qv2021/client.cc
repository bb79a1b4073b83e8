/*
 * Sends HTTP/2 requests over one shared connection and dials a replacement when that one takes no
 * more. A request goes through Do to connFor, which reuses current_ or joins the single dial in
 * progress; dial opens the transport, wraps it in a Conn and enters it in conn_pool_. Close may
 * run at any point, so closed_ is tested again under mu_ after each slow step, and a connection
 * finished too late is closed at once. Closing a Conn calls back into the Client and takes mu_, so
 * it must happen with the lock released.
 */
#include "control/qv2021/client.h"

#include <utility>
#include <vector>

#include "util/httpbody/httpbody.h"

namespace halvern::qv2021 {

const Error& ErrClientClosed() {
  // Allocated once and never destroyed, so the reference stays valid during program exit.
  static const Error& e = *new Error(Error::New("noise client closed"));
  return e;
}

void AddLBHeader(httpclient::Request& req, const key::NodePublic& node_key) {
  if (!node_key.IsZero()) req.header.Add("Qv-Lb", node_key.String());
}

Result<std::shared_ptr<Client>> newClientWithDial(const ClientOpts& opts, TransportDialFunc dial) {
  const logger::Logf logf = opts.Logf ? opts.Logf : logger::FromLines(logger::StdLog);
  HV_ASSIGN_OR_RETURN(DialTarget target, targetFor(opts, logf));
  // The constructor is private and open to this friend, which std::make_shared is not, hence the
  // plain new.
  return std::shared_ptr<Client>(new Client(opts, std::move(target), std::move(dial)));
}

Client::Client(const ClientOpts& opts, DialTarget target, TransportDialFunc dial)
    : opts_(opts),
      target_(std::move(target)),
      dial_(std::move(dial)),
      logf_(opts.Logf ? opts.Logf : logger::FromLines(logger::StdLog)) {}

Client::~Client() { Close(); }

void Client::Close() {
  std::map<uint64_t, std::shared_ptr<Conn>> pool;
  std::shared_ptr<httpclient::http2::ClientConn> current;
  {
    MutexLock lk(mu_);
    // Set in the same critical section that empties the pool: a dial either registered before and
    // is closed here, or sees closed_ and closes its own connection. A second Close finds nothing
    // left to do.
    closed_ = true;
    pool.swap(conn_pool_);
    current = std::move(current_);
  }
  // Closing runs each Conn's onClose, which takes mu_.
  for (auto& [handle, c] : pool) (void)c->Close();
  if (current) (void)current->Close();
}

Result<std::shared_ptr<Conn>> Client::dial(const Context& ctx) {
  // Asked for anew on each dial, so a changed plan applies to the next connection; the timeout is
  // derived from the same plan.
  std::shared_ptr<const corvcfg::ControlDialPlan> plan = opts_.DialPlan ? opts_.DialPlan() : nullptr;
  auto [dial_ctx, cancel] = WithTimeout(ctx, dialTimeout(plan.get()));
  Result<std::shared_ptr<netio::Conn>> transport = dial_(dial_ctx, target_, plan);
  // The dial context ends as soon as dial_ returns, so the transport must not depend on it
  // afterwards.
  cancel();
  if (!transport.ok()) return transport.error();
  std::shared_ptr<Conn> c;
  bool closed = false;
  {
    MutexLock lk(mu_);
    const uint64_t handle = ++next_handle_;
    // A strong reference would form a cycle from the Client through its pool and the Conn's
    // callback back to the Client. When the destructor runs Close, lock() yields null and the
    // callback does nothing.
    std::weak_ptr<Client> self = weak_from_this();
    c = std::make_shared<Conn>(*transport, [self, handle] {
      if (std::shared_ptr<Client> client = self.lock()) {
        MutexLock lk(client->mu_);
        client->conn_pool_.erase(handle);
      }
    });
    // Read under the same lock as the insertion, so Close cannot slip in between the two.
    closed = closed_;
    if (!closed) conn_pool_[handle] = c;
  }
  if (closed) {
    (void)c->Close();
    return ErrClientClosed();
  }
  return c;
}

Result<std::shared_ptr<httpclient::http2::ClientConn>> Client::connFor(const Context& ctx) {
  {
    MutexLock lk(mu_);
    if (closed_) return ErrClientClosed();
    if (current_ && current_->CanTakeRequest()) return current_;
  }
  // The constant key 0 makes all callers share one flight.
  singleflight::Result<std::shared_ptr<httpclient::http2::ClientConn>> r =
      dials_.Do(0, [&]() -> Result<std::shared_ptr<httpclient::http2::ClientConn>> {
        {
          // Tested again because a caller may have found no connection above and got here only
          // after another flight had stored one; without this it would dial a second.
          MutexLock lk(mu_);
          if (closed_) return ErrClientClosed();
          if (current_ && current_->CanTakeRequest()) return current_;
        }
        HV_ASSIGN_OR_RETURN(std::shared_ptr<Conn> c, dial(ctx));
        HV_ASSIGN_OR_RETURN(std::shared_ptr<httpclient::http2::ClientConn> h2,
                            httpclient::http2::ClientConn::New(c));
        // Closing a connection runs its onClose, which takes mu_: the one
        // replaced is released only after the lock.
        std::shared_ptr<httpclient::http2::ClientConn> replaced;
        {
          MutexLock lk(mu_);
          if (!closed_) {
            replaced = std::exchange(current_, h2);
            return h2;
          }
        }
        // Close ran during the dial; it could not see this one.
        (void)h2->Close();
        return ErrClientClosed();
      });
  if (r.Err) return r.Err;
  return r.Val;
}

Result<httpclient::Response> Client::Do(httpclient::Request req) {
  // A body may be used up by the first attempt, so only a request without one can be sent again.
  const bool replayable = !req.body;
  for (int attempt = 0;; ++attempt) {
    HV_ASSIGN_OR_RETURN(std::shared_ptr<httpclient::http2::ClientConn> h2, connFor(req.ctx));
    Result<httpclient::Response> res = h2->RoundTrip(req);
    if (!res.ok()) {
      // At most one repeat, and only for an error saying the server did not process the request;
      // other failures could mean it had taken effect. The next round asks connFor again.
      if (attempt == 0 && replayable && Is(res.error(), httpclient::http2::ErrNotProcessed()) && !req.ctx.IsDone()) {
        continue;
      }
      return res;
    }
    // A limit below 1 leaves the body unwrapped and so unlimited. The limit acts while the body is
    // read, after Do has returned.
    if (const int64_t limit = httpbody::MaxSize(req.ctx); limit >= 1) {
      res->body = std::make_unique<httpbody::limitedBody>(std::shared_ptr<httpapi::Body>(std::move(res->body)),
                                                          limit);
    }
    return res;
  }
}

Result<httpclient::Response> Client::doJSON(const Context& ctx, const std::string& method, const std::string& path,
                                            std::string json, const key::NodePublic& node_key) {
  HV_ASSIGN_OR_RETURN(httpclient::Request req, httpclient::NewRequest(ctx, method, "https://" + target_.host + path));
  req.header.Set("Content-Type", "application/json");
  AddLBHeader(req, node_key);
  // Must come before the move below, which gives the text away.
  req.content_length = static_cast<int64_t>(json.size());
  req.body = httpclient::StringBody(std::move(json));
  return Do(std::move(req));
}

}  // namespace halvern::qv2021
