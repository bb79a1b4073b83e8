#include "ipn/ipnlocal/local_listener.h"

#include <chrono>
#include <utility>

#include "base/sprintf.h"
#include "net/netio/accept_loop.h"
#include "net/netio/socket.h"
#include "runtime/callback_pool.h"
#include "types/logger/lines.h"

namespace halvern::ipnlocal {

// A handler may hold its connection for as long as it lasts, so a worker
// starts whenever none is idle, up to a bound above what the handlers' caps
// (serve and the web client) admit at once; past it, connections wait for a
// worker to come free.
CallbackPool& localConnPool() {
  static CallbackPool& pool = CallbackPool::ForProcess(
      {.name = "local-listener-conn", .max_workers = 4096, .idle_timeout = 10 * kSecond});
  return pool;
}

namespace {

constexpr Duration kMaxListenBackoff = std::chrono::seconds(30);
}  // namespace

localListener::localListener(const Context& parent, netip::AddrPort ap, logger::Logf logf, std::string name,
                             std::shared_ptr<qvtime::Clock> clock, std::shared_ptr<netmon::Monitor> netMon,
                             Handler handler)
    : ap_(std::move(ap)),
      logf_(std::move(logf)),
      bo_(std::move(name), logf_, kMaxListenBackoff),
      netMon_(std::move(netMon)),
      handler_(std::move(handler)) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
  if (clock) bo_.Clock = std::move(clock);
}

localListener::~localListener() {
  (void)Close();
  if (task_.Joinable()) task_.Join();
}

void localListener::Start() {
  if (task_.Joinable()) return;
  task_ = Go("local-listener", [this] { Run(); });
}

bool localListener::isInterfaceAddr() const {
  if (!netMon_) return false;
  const netmon::StatePtr st = netMon_->InterfaceState();
  return st && st->HasIP(ap_.addr());
}

void localListener::closeSocket() {
  if (auto ln = closeListener_.Swap(nullptr)) (void)ln->Close();
}

void localListener::Run() {
  const std::string network = ap_.addr().Is4() ? "tcp4" : "tcp6";
  for (;;) {
    if (ctx_.Err()) {
      logf_("localListener context closed before binding");
      return;
    }
    Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(ap_);
    if (!ln.ok()) {
      if (isInterfaceAddr()) logf_("localListener failed to listen on %v, backing off: %v", ap_, ln.error());
      bo_.BackOff(ctx_, ln.error());
      continue;
    }
    closeListener_.Store(*ln);
    // Close may have run between the listen and the store above.
    if (ctx_.Err()) {
      closeSocket();
      return;
    }
    logf_("listening on %v", ap_);
    netio::AcceptLoop(
        Sprintf("localListener %v", ap_), **ln,
        [this](std::shared_ptr<netio::Conn> c) {
          // With no task to serve it the client sees its connection close.
          if (Error serr = localConnPool().TrySubmit([h = handler_, c] { (void)h(c); })) {
            (void)c->Close();
            if (++refused_ == 1 || Time::Now().Sub(lastRefusalLog_) >= kMinute) {
              lastRefusalLog_ = Time::Now();
              logf_("localListener %v: refused a connection (%d in all): %v", ap_, refused_, serr);
            }
          }
        },
        logger::AsLines(logf_));
    if (ctx_.Err()) return;
    // The socket closed under a live listener: listen again, never spinning.
    logf_("localListener %v: socket closed, listening again", ap_);
    (void)closeListener_.CompareAndSwap(*ln, nullptr);
    bo_.BackOff(ctx_, netio::ErrClosed());
  }
}

Error localListener::Close() {
  if (cancel_) cancel_();
  closeSocket();
  return Error();
}

}  // namespace halvern::ipnlocal
