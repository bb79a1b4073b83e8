// The message server: mesh port 41642 takes one line per connection from a
// node the engine's WhoIs knows, keeps it in an in-memory inbox and answers
// with one byte; and the sending side.
#include "halvern/bridge/mesh_msg.h"

#include <memory>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "net/connlimit/conn_limiter.h"
#include "net/connlimit/limits.h"
#include "net/netio/accept_loop.h"
#include "types/logger/lines.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"

namespace halvern::bridge {

namespace {

constexpr Duration kMeshMsgStopWait = std::chrono::seconds(2);
constexpr Duration kMeshMsgRecvLimit = std::chrono::seconds(10);
constexpr int32_t kMeshMsgSendLimitMs = 5000;
constexpr const char* kMeshMsgNotRunning = "tunnel not running — connect first";

struct MeshMsgResult {
  bool ok = false;
  bool running = false;
  int64_t port = 0;
  std::string error;
};
constexpr auto kMeshMsgResultFields =
    wire::Fields(HV_WIRE_FIELD(MeshMsgResult, ok), HV_WIRE_FIELD(MeshMsgResult, running),
                 HV_WIRE_FIELD(MeshMsgResult, port, wire::kOmitZero),
                 HV_WIRE_FIELD(MeshMsgResult, error, wire::kOmitEmpty));
HV_WIRE_DEFINE(MeshMsgResult, kMeshMsgResultFields)

struct MeshMsgSendResult {
  bool ok = false;
  int64_t durationMs = 0;
  std::string error;
};
constexpr auto kMeshMsgSendResultFields =
    wire::Fields(HV_WIRE_FIELD(MeshMsgSendResult, ok), HV_WIRE_FIELD(MeshMsgSendResult, durationMs, wire::kOmitZero),
                 HV_WIRE_FIELD(MeshMsgSendResult, error, wire::kOmitEmpty));
HV_WIRE_DEFINE(MeshMsgSendResult, kMeshMsgSendResultFields)

std::string MeshMsgResultDoc(bool ok, bool running, std::string error = "") {
  return wire::Marshal(MeshMsgResult{
                           .ok = ok, .running = running, .port = running ? kMeshMsgPort : 0, .error = std::move(error)})
      .value();
}

std::string MeshMsgSendDoc(int64_t duration_ms, std::string error) {
  return wire::Marshal(MeshMsgSendResult{.ok = error.empty(), .durationMs = duration_ms, .error = std::move(error)})
      .value();
}

}  // namespace

struct Bridge::MeshMsgServer {
  std::shared_ptr<netio::Listener> ln;
  Context ctx;
  CancelFunc stop;
  DoneChan done{0};  // the accept task has returned
  connlimit::Limiter conns{"mesh-msg"};  // replaced at start, with the log
};

std::string Bridge::EnableMeshMsg(bool enable) {
  if (!enable) {
    stopMeshMsg();
    return MeshMsgResultDoc(true, false);
  }
  std::shared_ptr<MeshServer> srv;
  {
    MutexLock l(mu_);
    if (mesh_msg_) return MeshMsgResultDoc(true, true);
    if (run_) srv = run_->srv;
  }
  if (!srv) return MeshMsgResultDoc(false, false, kMeshMsgNotRunning);
  Result<std::shared_ptr<netio::Listener>> ln = srv->Listen("tcp", Sprintf(":%d", kMeshMsgPort));
  if (!ln.ok()) return MeshMsgResultDoc(false, false, "listen: " + ln.error().Message());

  auto m = std::make_shared<MeshMsgServer>();
  m->conns = connlimit::Limiter("mesh-msg", connlimit::kMeshMsg, BackendLogfOf(this), clock_);
  m->ln = *ln;
  std::tie(m->ctx, m->stop) = WithCancel(Background());
  // Another enable may have won meanwhile, or the engine gone down.
  bool other = false, engine_gone = false;
  {
    MutexLock l(mu_);
    other = mesh_msg_ != nullptr;
    engine_gone = !run_ || run_->srv != srv;
    if (!other && !engine_gone) mesh_msg_ = m;
  }
  if (other || engine_gone) {
    (void)m->ln->Close();
    return other ? MeshMsgResultDoc(true, true) : MeshMsgResultDoc(false, false, kMeshMsgNotRunning);
  }
  if (Error err = tasks_->TryGo("mesh-msg-accept", [this, m] { acceptMeshMsgLoop(m); })) {
    {
      MutexLock l(mu_);
      if (mesh_msg_ == m) mesh_msg_.reset();
    }
    m->stop();
    (void)m->ln->Close();
    return MeshMsgResultDoc(false, false, "serve: " + err.Message());
  }
  AfterFunc(m->ctx, [ln = m->ln] { (void)ln->Close(); });
  userLogf("mesh-msg: listening on corvnet :%d", kMeshMsgPort);
  return MeshMsgResultDoc(true, true);
}

std::string Bridge::MeshMsgStatus() {
  MutexLock l(mu_);
  return MeshMsgResultDoc(true, mesh_msg_ != nullptr);
}

void Bridge::acceptMeshMsgLoop(std::shared_ptr<MeshMsgServer> m) {
  netio::AcceptLoop(
      "mesh-msg", *m->ln,
      [this, &m](std::shared_ptr<netio::Conn> conn) {
        const netio::Addr remote = conn->RemoteAddr();
        const std::string source = remote.ip.IsValid() ? remote.ip.addr().Unmap().String() : remote.String();
        auto permit = std::make_shared<connlimit::Permit>(m->conns.Acquire(source));
        if (!*permit) {
          (void)conn->Close();
          return;
        }
        if (Error err = tasks_->TryGo("mesh-msg-conn", [this, conn, permit] {
              handleMsgConn(*conn);
              (void)conn->Close();
            })) {
          m->conns.Refuse(source, err);
          (void)conn->Close();
        }
      },
      logger::AsLines(BackendLogfOf(this)));
  if (!m->ctx.IsDone()) {
    // The listener closed under a running server: it no longer counts as
    // running, and the next enable starts afresh.
    {
      MutexLock l(mu_);
      if (mesh_msg_ == m) mesh_msg_.reset();
    }
    m->stop();
  }
  m->done.Close();
}

void Bridge::handleMsgConn(netio::Conn& c) {
  (void)c.SetDeadline(Time::Now().Add(kMeshMsgRecvLimit));
  std::shared_ptr<MeshServer> srv;
  {
    MutexLock l(mu_);
    if (run_) srv = run_->srv;
  }
  if (!srv) return;
  if (Error err = srv->Start()) {
    backendLogf("mesh-msg: LocalClient: %v", err);
    return;
  }
  const std::string remote = c.RemoteAddr().String();
  Result<apitype::WhoIsResponse> who = srv->WhoIs(Background(), remote);
  if (!who.ok() || !who->Node) {
    backendLogf("mesh-msg: WhoIs failed for %s: %v", remote,
                who.ok() ? Error::New("not a corvnet node") : who.error());
    return;
  }
  const std::string name(ascii::TrimRight(who->Node->Name, "."));
  Result<std::optional<std::string>> line = ReadMeshMsgLine(c);
  if (!line.ok()) {
    backendLogf("mesh-msg: read from %s: %v", name, line.error());
    return;
  }
  if (!*line || (*line)->empty()) return;
  appendInbox(MeshMsgInboxItem{.payload = std::move(**line),
                               .from_id = who->Node->StableID.str(),
                               .from_name = name,
                               .recv_at = MeshMsgTime(Time::Now())});
  const uint8_t ack = kMeshMsgAck;
  (void)c.Write(std::span<const uint8_t>(&ack, 1));
}

void Bridge::appendInbox(MeshMsgInboxItem item) {
  {
    MutexLock l(msg_inbox_mu_);
    msg_inbox_.push_back(std::move(item));
    while (msg_inbox_.size() > kMeshMsgInboxLimit) msg_inbox_.pop_front();
  }
  Emit();
}

std::string Bridge::MeshMsgDrain() {
  std::vector<MeshMsgInboxItem> items;
  {
    MutexLock l(msg_inbox_mu_);
    items.assign(std::make_move_iterator(msg_inbox_.begin()), std::make_move_iterator(msg_inbox_.end()));
    msg_inbox_.clear();
  }
  return EncodeMeshMsgInbox(items);
}

std::string Bridge::MeshMsgSend(const std::string& host, const std::string& payload, int32_t timeout_ms) {
  std::shared_ptr<MeshServer> srv;
  {
    MutexLock l(mu_);
    if (run_) srv = run_->srv;
  }
  if (!srv) return R"({"ok":false,"error":"tunnel not running"})";
  const std::string addr = host.find("]:") != std::string::npos || HasPortSuffix(host)
                               ? host
                               : Sprintf("%s:%d", host, kMeshMsgPort);
  const Time start = Time::Now();
  const Duration limit = std::chrono::milliseconds(timeout_ms < 1 ? kMeshMsgSendLimitMs : timeout_ms);
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  Result<std::shared_ptr<netio::Conn>> c = srv->Dial(ctx, "tcp", addr);
  cancel();
  if (!c.ok()) return MeshMsgSendDoc(0, "dial: " + c.error().Message());
  std::shared_ptr<netio::Conn> conn = *c;
  struct Closer {
    netio::Conn& c;
    ~Closer() { (void)c.Close(); }
  } closer{*conn};
  (void)conn->SetDeadline(Time::Now().Add(limit));
  if (Result<size_t> w = conn->Write(payload + "\n"); !w.ok()) {
    return MeshMsgSendDoc(0, "write: " + w.error().Message());
  }
  uint8_t ack = 0;
  if (Result<size_t> r = conn->Read(std::span<uint8_t>(&ack, 1)); !r.ok()) {
    return MeshMsgSendDoc(0, "ack: " + r.error().Message());
  }
  return MeshMsgSendDoc(Time::Now().Sub(start) / std::chrono::milliseconds(1), "");
}

void Bridge::stopMeshMsg() {
  std::shared_ptr<MeshMsgServer> m;
  {
    MutexLock l(mu_);
    m = std::exchange(mesh_msg_, nullptr);
  }
  if (!m) return;
  m->stop();
  (void)m->ln->Close();
  qvtime::Timer t = clock_->NewTimer(kMeshMsgStopWait);
  if (Select(Recv(m->done), Recv(t.C)) == 0) {
    t.ctl->Stop();
  } else {
    backendLogf("mesh-msg: server did not stop within 2s");
  }
  {
    MutexLock l(msg_inbox_mu_);
    msg_inbox_.clear();
  }
  userLogf("mesh-msg: stopped");
}

}  // namespace halvern::bridge
