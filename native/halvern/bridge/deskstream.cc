// The desk host service: the switch, the arming after an engine start, the
// control accept loop and the authorisation of every connecting peer.
#include <utility>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_path.h"
#include "net/netio/accept_loop.h"
#include "types/logger/lines.h"
#include "types/wire/record.h"

namespace halvern::bridge {

struct deskStreamJSON {
  bool ok = false;
  bool running = false;
  int64_t videoPort = 0;
  int64_t ctlPort = 0;
  bool supported = false;
  std::string error;
  std::string errorCode;
};
constexpr auto kDeskStreamJSONFields = wire::Fields(
    HV_WIRE_FIELD(deskStreamJSON, ok), HV_WIRE_FIELD(deskStreamJSON, running),
    HV_WIRE_FIELD(deskStreamJSON, videoPort, wire::kOmitEmpty), HV_WIRE_FIELD(deskStreamJSON, ctlPort, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskStreamJSON, supported), HV_WIRE_FIELD(deskStreamJSON, error, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskStreamJSON, errorCode, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskStreamJSON, kDeskStreamJSONFields)

logger::Logf BackendLogfOf(Bridge* b) {
  return logger::Logf([b](std::string_view f, logger::Args a) {
    std::string line;
    fmt_internal::Format(line, f, a, nullptr);
    b->BackendLogKeyed(std::string(f), line);
  });
}

namespace {

constexpr int64_t kDeskVideoSendBuffer = 131072;
constexpr Duration kDeskAcceptStopWait = std::chrono::seconds(2);
constexpr Duration kDeskAuthorizeTimeout = std::chrono::seconds(10);

logger::Logf DeskUserLogf(Bridge* b) {
  return logger::Logf([b](std::string_view f, logger::Args a) {
    std::string line;
    fmt_internal::Format(line, f, a, nullptr);
    b->UserLine(line);
  });
}

std::string DeskDoc(const deskStreamJSON& d) { return wire::Marshal(d).value_or("{}"); }

std::string DeskRunningJSON() {
  return DeskDoc({.ok = true, .running = true, .videoPort = kDeskVideoUDPPort, .ctlPort = kDeskCtlPort,
                  .supported = true});
}
std::string deskStreamDeferredJSON() { return DeskDoc({.ok = true, .ctlPort = kDeskCtlPort, .supported = true}); }
std::string DeskOffJSON() { return DeskDoc({.ok = true, .supported = true}); }
std::string DeskFailureJSON(std::string error) {
  return DeskDoc({.error = std::move(error), .errorCode = "capture_failed"});
}

}  // namespace

std::string Bridge::EnableDeskStream(bool enable) {
  if (!enable) {
    {
      MutexLock l(mu_);
      desk_wanted_ = false;
    }
    stopDeskStream();
    return DeskOffJSON();
  }
  // One switch at a time: a second enable waits and then finds the host.
  MutexLock sw(desk_switch_mu_);
  std::shared_ptr<MeshServer> srv;
  bool running = false, lease = false, capturer = false;
  {
    MutexLock l(mu_);
    desk_wanted_ = true;
    if (run_) srv = run_->srv;
    running = desk_stream_ != nullptr;
    lease = desk_lease_active_;
    capturer = desk_capturer_ != nullptr;
  }
  if (running) return DeskRunningJSON();
  if (lease) {
    backendLogf("deskstream: arm deferred: UI desk-host lease active");
    return deskStreamDeferredJSON();
  }
  if (!srv) {
    backendLogf(
        "deskstream: host armed before tunnel up; listening will be retried automatically once qvnet has started");
    return deskStreamDeferredJSON();
  }
  if (!capturer) return DeskFailureJSON("no capture backend registered — call SetDeskCapturer first");
  {
    MutexLock l(mu_);
    lease = desk_lease_active_;
  }
  if (lease) {
    backendLogf("deskstream: arm deferred: UI desk-host lease active");
    return deskStreamDeferredJSON();
  }

  Result<std::shared_ptr<netio::Listener>> ctl = srv->Listen("tcp", Sprintf(":%d", kDeskCtlPort));
  if (!ctl.ok()) return DeskFailureJSON("listen ctl: " + ctl.error().Message());
  srv->SetTCPSendBufferForPort([](uint16_t port) -> int64_t { return port == kDeskVideoTCPPort ? kDeskVideoSendBuffer : 0; });
  std::shared_ptr<netio::Listener> video;
  if (auto v = srv->Listen("tcp", Sprintf(":%d", kDeskVideoTCPPort)); v.ok()) {
    video = *v;
  } else {
    backendLogf("deskstream: listen tcp video: %v — relayed sessions will fall back to udp", v.error());
  }

  auto h = std::make_shared<deskStreamHost>(
      connlimit::Limiter("deskstream", connlimit::kDeskPendingNode, BackendLogfOf(this), clock_));
  h->ctl = *ctl;
  h->videoTCP = video;
  std::tie(h->ctx, h->stop) = WithCancel(Background());
  h->bridge = this;
  h->hooks = NewDeskSessionHooks(*this, h);
  {
    MutexLock l(h->mu);
    h->pathSource = [this](const netip::AddrPort& viewer) {
      const deskPathResult r = deskSessionPath(*this, viewer.addr());
      return deskPathReading{r.kind, r.address, r.found};
    };
  }
  bool installed = false;
  {
    MutexLock l(mu_);
    lease = desk_lease_active_;
    // An engine that stopped meanwhile took its listeners with it.
    if (!lease && run_ && run_->srv == srv) {
      desk_stream_ = h;
      installed = true;
    }
  }
  if (!installed) {
    h->stop();
    (void)h->ctl->Close();
    if (video) (void)video->Close();
    h->done.Close();
    if (lease) backendLogf("deskstream: arm raced a UI lease; tore down fresh listener");
    return deskStreamDeferredJSON();
  }

  if (Error err = tasks_->TryGo("desk-accept", [this, h] { acceptDeskCtlLoop(h); })) {
    backendLogf("deskstream: accept: %v", err);
    h->done.Close();
    stopDeskHostLocked(h);
    return DeskFailureJSON("accept: " + err.Message());
  }
  startDeskCursorPump(*this, h, *tasks_);
  startDeskClipboardPump(*this, h, *tasks_);
  startDeskDisplayWatch(*this, h, *tasks_);
  if (video) {
    startDeskVideoTCPAccept(*this, h, *tasks_);
    startDeskQualityLoop(*this, h, *tasks_);
    userLogf("deskstream: listening on corvnet :%d (ctl) :%d (tcp video)", kDeskCtlPort, kDeskVideoTCPPort);
  } else {
    userLogf("deskstream: listening on corvnet :%d (ctl)", kDeskCtlPort);
  }
  return DeskRunningJSON();
}

std::string Bridge::DeskStreamStatus() {
  MutexLock l(mu_);
  return desk_stream_ ? DeskRunningJSON() : DeskOffJSON();
}

void Bridge::armDeskHostIfWanted() {
  bool wanted = false, lease = false, running = false, engine = false, capturer = false;
  {
    MutexLock l(mu_);
    wanted = desk_wanted_;
    lease = desk_lease_active_;
    running = desk_stream_ != nullptr;
    engine = run_ != nullptr;
    capturer = desk_capturer_ != nullptr;
  }
  if (!wanted || running || !engine || !capturer) return;
  if (lease) {
    backendLogf("deskstream: auto-arm deferred: UI desk-host lease active");
    return;
  }
  backendLogf("deskstream: auto-arm after tunnel ready: %s", EnableDeskStream(true));
}

void Bridge::goArmDeskHost() {
  // Detached and holding the bridge weakly: this task may be the last owner,
  // and a task of the bridge's own group must not destroy it.
  std::weak_ptr<Bridge> weak = weak_from_this();
  Error err = TryGoDetached("desk-arm", [weak] {
    if (auto b = weak.lock()) b->armDeskHostIfWanted();
  });
  if (err) backendLogf("deskstream: auto-arm: %v", err);
}

void Bridge::stopDeskStream() {
  std::shared_ptr<deskStreamHost> h;
  {
    MutexLock l(mu_);
    h = desk_stream_;
  }
  if (h) stopDeskHost(h);
}

void Bridge::stopDeskHost(const std::shared_ptr<deskStreamHost>& h) {
  MutexLock sw(desk_switch_mu_);
  stopDeskHostLocked(h);
}

void Bridge::stopDeskHostLocked(const std::shared_ptr<deskStreamHost>& h) {
  {
    MutexLock l(mu_);
    if (desk_stream_ != h) return;
    desk_stream_.reset();
  }
  h->stop();
  (void)h->ctl->Close();
  if (h->videoTCP) (void)h->videoTCP->Close();
  h->hooks->StopAll();
  qvtime::Timer t = clock_->NewTimer(kDeskAcceptStopWait);
  if (Select(Recv(h->done), Recv(t.C)) == 1) {
    backendLogf("deskstream: accept loop did not stop within 2s");
  } else {
    t.ctl->Stop();
  }
  userLogf("deskstream: stopped");
}

void Bridge::acceptDeskCtlLoop(std::shared_ptr<deskStreamHost> h) {
  DeskCtlDeps deps;
  deps.authorize = [this](const Context& ctx, const netio::Addr& remote) { return authorizeDeskPeer(ctx, remote); };
  deps.sessions = h->hooks;
  deps.logf = BackendLogfOf(this);
  deps.user_logf = DeskUserLogf(this);
  netio::AcceptLoop(
      "deskstream", *h->ctl,
      [&](std::shared_ptr<netio::Conn> conn) {
        const netio::Addr remote = conn->RemoteAddr();
        const std::string source = meshPeerSource(remote);
        auto permit = std::make_shared<connlimit::Permit>(h->pending.Acquire(source));
        if (!*permit) {
          (void)conn->Close();
          return;
        }
        DeskCtlDeps conn_deps = deps;
        conn_deps.opened = [permit] { permit->Release(); };
        Error err = tasks_->TryGo("desk-ctl-conn", [ctx = h->ctx, conn_deps = std::move(conn_deps), conn] {
          ServeDeskCtlConn(ctx, conn_deps, conn);
        });
        if (err) {
          h->pending.Refuse(source, err);
          (void)conn->Close();
        }
      },
      logger::AsLines(deps.logf));
  h->done.Close();
  if (h->ctx.IsDone()) return;
  // The listener closed under a live host: stop the host so that its status
  // tells the truth, and the next arm or enable starts afresh.
  stopDeskHost(h);
}

Result<DeskPeer> Bridge::authorizeDeskPeer(const Context& ctx, const netio::Addr& remote) {
  std::shared_ptr<MeshServer> srv;
  {
    MutexLock l(mu_);
    if (run_) srv = run_->srv;
  }
  if (!srv) return Error::New("bridge shutting down");
  if (Error err = srv->Start()) return Errorf("no LocalClient: %w", err);
  auto [wctx, cancel] = WithTimeout(ctx, kDeskAuthorizeTimeout);
  Result<apitype::WhoIsResponse> who = srv->WhoIs(wctx, remote.String());
  cancel();
  if (!who.ok()) return Errorf("whois: %w", who.error());
  if (!who->Node) return Error::New("caller is not a corvnet peer");
  std::string name = who->Node->Name;
  if (name.ends_with('.')) name.pop_back();
  return DeskPeer{.name = std::move(name), .stable_id = who->Node->StableID.str()};
}

}  // namespace halvern::bridge
