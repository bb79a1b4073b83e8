// The message server: mesh port 41642 takes one line per connection from a
// node the engine's WhoIs knows, keeps it in an in-memory inbox and answers
// with one byte; and the sending side.
#include "halvern/bridge/mesh_msg_service.h"

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "base/ascii.h"
#include "halvern/bridge/mesh_addr.h"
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

struct MeshMsgService::Server {
  std::shared_ptr<netio::Listener> ln;
  Context ctx;
  CancelFunc stop;
  DoneChan done{0};  // the accept task has returned
  connlimit::Limiter conns{"mesh-msg"};  // replaced at start, with the log
};

std::string MeshMsgService::Enable(bool enable) {
  if (!enable) {
    Stop();
    return MeshMsgResultDoc(true, false);
  }
  std::shared_ptr<MeshServer> srv = services_.CurrentServer();
  {
    MutexLock l(mu_);
    if (running_) return MeshMsgResultDoc(true, true);
  }
  if (!srv) return MeshMsgResultDoc(false, false, kMeshMsgNotRunning);
  return start(std::move(srv));
}

std::string MeshMsgService::start(std::shared_ptr<MeshServer> srv) {
  Result<std::shared_ptr<netio::Listener>> ln = srv->Listen("tcp", Sprintf(":%d", kMeshMsgPort));
  if (!ln.ok()) return MeshMsgResultDoc(false, false, "listen: " + ln.error().Message());
  auto m = std::make_shared<Server>();
  m->conns = connlimit::Limiter("mesh-msg", connlimit::kMeshMsg, MeshBackendLogf(services_), services_.Clock());
  m->ln = *ln;
  std::tie(m->ctx, m->stop) = WithCancel(Background());
  // Another enable may have won meanwhile, or the engine gone down.
  bool other = false, engine_gone = false;
  {
    MutexLock l(mu_);
    other = running_ != nullptr;
    engine_gone = services_.CurrentServer() != srv;
    if (!other && !engine_gone) running_ = m;
  }
  if (other || engine_gone) {
    (void)m->ln->Close();
    return other ? MeshMsgResultDoc(true, true) : MeshMsgResultDoc(false, false, kMeshMsgNotRunning);
  }
  if (Error err = services_.Tasks()->TryGo("mesh-msg-accept", [this, m] { acceptLoop(m); })) {
    {
      MutexLock l(mu_);
      if (running_ == m) running_.reset();
    }
    m->stop();
    (void)m->ln->Close();
    return MeshMsgResultDoc(false, false, "serve: " + err.Message());
  }
  AfterFunc(m->ctx, [ln = m->ln] { (void)ln->Close(); });
  services_.UserLogf("mesh-msg: listening on corvnet :%d", kMeshMsgPort);
  return MeshMsgResultDoc(true, true);
}

std::string MeshMsgService::Status() {
  MutexLock l(mu_);
  return MeshMsgResultDoc(true, running_ != nullptr);
}

void MeshMsgService::acceptLoop(std::shared_ptr<Server> m) {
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
        if (Error err = services_.Tasks()->TryGo("mesh-msg-conn", [this, conn, permit] {
              handleConn(*conn);
              (void)conn->Close();
            })) {
          m->conns.Refuse(source, err);
          (void)conn->Close();
        }
      },
      logger::AsLines(MeshBackendLogf(services_)));
  if (!m->ctx.IsDone()) {
    // The listener closed under a running server: it no longer counts as
    // running, and the next enable starts afresh.
    {
      MutexLock l(mu_);
      if (running_ == m) running_.reset();
    }
    m->stop();
  }
  m->done.Close();
}

void MeshMsgService::handleConn(netio::Conn& c) {
  (void)c.SetDeadline(Time::Now().Add(kMeshMsgRecvLimit));
  std::shared_ptr<MeshServer> srv = services_.CurrentServer();
  if (!srv) return;
  if (Error err = srv->Start()) {
    services_.BackendLogf("mesh-msg: LocalClient: %v", err);
    return;
  }
  const std::string remote = c.RemoteAddr().String();
  Result<apitype::WhoIsResponse> who = srv->WhoIs(Background(), remote);
  if (!who.ok() || !who->Node) {
    services_.BackendLogf("mesh-msg: WhoIs failed for %s: %v", remote,
                          who.ok() ? Error::New("not a corvnet node") : who.error());
    return;
  }
  const std::string name(ascii::TrimRight(who->Node->Name, "."));
  Result<std::optional<std::string>> line = ReadMeshMsgLine(c);
  if (!line.ok()) {
    services_.BackendLogf("mesh-msg: read from %s: %v", name, line.error());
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

void MeshMsgService::appendInbox(MeshMsgInboxItem item) {
  {
    MutexLock l(inbox_mu_);
    inbox_.push_back(std::move(item));
    while (inbox_.size() > kMeshMsgInboxLimit) inbox_.pop_front();
  }
  services_.StatusChanged();
}

std::string MeshMsgService::Drain() {
  std::vector<MeshMsgInboxItem> items;
  {
    MutexLock l(inbox_mu_);
    items.assign(std::make_move_iterator(inbox_.begin()), std::make_move_iterator(inbox_.end()));
    inbox_.clear();
  }
  return EncodeMeshMsgInbox(items);
}

std::string MeshMsgService::Send(const std::string& host, const std::string& payload, int32_t timeout_ms) {
  std::shared_ptr<MeshServer> srv = services_.CurrentServer();
  if (!srv) return R"({"ok":false,"error":"tunnel not running"})";
  const std::string addr = MeshDialAddress(host, kMeshMsgPort);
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

void MeshMsgService::Stop() {
  std::shared_ptr<Server> m;
  {
    MutexLock l(mu_);
    m = std::exchange(running_, nullptr);
  }
  if (!m) return;
  m->stop();
  (void)m->ln->Close();
  qvtime::Timer t = services_.Clock()->NewTimer(kMeshMsgStopWait);
  if (Select(Recv(m->done), Recv(t.C)) == 0) {
    t.ctl->Stop();
  } else {
    services_.BackendLogf("mesh-msg: server did not stop within 2s");
  }
  {
    MutexLock l(inbox_mu_);
    inbox_.clear();
  }
  services_.UserLogf("mesh-msg: stopped");
}

}  // namespace halvern::bridge
