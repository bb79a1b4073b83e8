// The remote shell server: an SSH server on mesh port 41641 that admits
// every node the engine's WhoIs knows and hands each session to
// mesh_exec_session.cc.
#include "halvern/bridge/mesh_exec_service.h"

#include <tuple>
#include <utility>

#include "halvern/bridge/mesh_exec.h"
#include "halvern/bridge/mesh_exec_host.h"
#include "halvern/bridge/mesh_exec_session.h"
#include "platform/ssh/server.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"

namespace halvern::bridge {

namespace {

constexpr Duration kMeshExecStopWait = std::chrono::seconds(2);

struct MeshExecResult {
  bool ok = false;
  bool running = false;
  int64_t port = 0;
  std::string error;
};
constexpr auto kMeshExecResultFields =
    wire::Fields(HV_WIRE_FIELD(MeshExecResult, ok), HV_WIRE_FIELD(MeshExecResult, running),
                 HV_WIRE_FIELD(MeshExecResult, port, wire::kOmitZero),
                 HV_WIRE_FIELD(MeshExecResult, error, wire::kOmitEmpty));
HV_WIRE_DEFINE(MeshExecResult, kMeshExecResultFields)

std::string MeshExecResultDoc(bool ok, bool running, std::string error = "") {
  return wire::Marshal(MeshExecResult{.ok = ok,
                                      .running = running,
                                      .port = running ? kMeshExecPort : 0,
                                      .error = std::move(error)})
      .value();
}

}  // namespace

// One running server. Stopping it closes only the listener: connections and
// shells it serves go on until they end, so the server object stays until
// then (or until the bridge goes).
struct MeshExecService::Server {
  std::shared_ptr<netio::Listener> ln;
  std::shared_ptr<ssh::Server> srv;
  Context ctx;
  CancelFunc stop;
  DoneChan done{0};  // the serving task has returned
};

std::string MeshExecService::Enable(bool enable) {
  if (!enable) {
    Stop();
    return MeshExecResultDoc(true, false);
  }
  std::shared_ptr<MeshServer> srv = services_.CurrentServer();
  std::shared_ptr<MeshExecHosts> hosts;
  {
    MutexLock l(mu_);
    if (running_) return MeshExecResultDoc(true, true);
    if (!hosts_) hosts_ = std::make_shared<MeshExecHosts>();
    hosts = hosts_;
  }
  if (!srv) return MeshExecResultDoc(false, false, "tunnel not running — connect first");
  return start(std::move(srv), std::move(hosts));
}

std::string MeshExecService::start(std::shared_ptr<MeshServer> srv, std::shared_ptr<MeshExecHosts> hosts) {
  Result<std::shared_ptr<netio::Listener>> ln = srv->Listen("tcp", Sprintf(":%d", kMeshExecPort));
  if (!ln.ok()) return MeshExecResultDoc(false, false, "listen: " + ln.error().Message());
  auto m = std::make_shared<Server>();
  m->ln = *ln;
  std::tie(m->ctx, m->stop) = WithCancel(Background());
  configure(*m, std::move(hosts));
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
    return other ? MeshExecResultDoc(true, true) : MeshExecResultDoc(false, false, "tunnel not running — connect first");
  }
  if (Error err = services_.Tasks()->TryGo("mesh-exec-serve", [this, m] { serve(m); })) {
    {
      MutexLock l(mu_);
      if (running_ == m) running_.reset();
    }
    m->stop();
    (void)m->ln->Close();
    return MeshExecResultDoc(false, false, "serve: " + err.Message());
  }
  AfterFunc(m->ctx, [ln = m->ln] { (void)ln->Close(); });
  services_.UserLogf("mesh-exec: listening on corvnet :%d", kMeshExecPort);
  return MeshExecResultDoc(true, true);
}

void MeshExecService::configure(Server& m, std::shared_ptr<MeshExecHosts> hosts) {
  MeshServices& s = services_;
  const MeshExecEnv env{
      .user_log = [&s](std::string_view line) { s.UserLine(line); },
      .backend_log = [&s](const std::string& key, std::string_view line) { s.BackendLogKeyed(key, line); },
      .state_dir = [&s] { return s.EngineDir(); },
      .clock = s.Clock(),
      .tasks = s.Tasks(),
      .hosts = std::move(hosts),
  };
  // The services outlive the server: the bridge closes every one before it goes.
  ssh::ServerOptions o;
  o.handler = [env](ssh::Session& session) { return HandleMeshExecSession(env, session); };
  o.global_requests[std::string(kMeshExecCapabilityRequest)] = [](ssh::ByteView) -> std::optional<ssh::Bytes> {
    const std::string doc = EncodeMeshExecCapability({.v = 1, .persistent = true});
    return ssh::Bytes(doc.begin(), doc.end());
  };
  o.admit = [&s](const netio::Addr& remote, const std::string&) { return AuthorizeMeshPeer(s, remote); };
  o.log = [&s](std::string_view line) { s.BackendLogf("mesh-exec: %s", line); };
  o.clock = s.Clock();
  CapMeshSSHServer(s, o, connlimit::kMeshExecNode);
  m.srv = std::make_shared<ssh::Server>(std::move(o));
}

std::string MeshExecService::Status() {
  MutexLock l(mu_);
  return MeshExecResultDoc(true, running_ != nullptr);
}

void MeshExecService::serve(std::shared_ptr<Server> m) {
  Error err = m->srv->Serve(*m->ln);
  if (!m->ctx.IsDone()) {
    // It ended on its own, so nothing is accepted any more: the server no
    // longer counts as running and the next enable starts afresh.
    if (!Is(err, netio::ErrClosed())) services_.BackendLogf("mesh-exec: server exited: %v", err);
    {
      MutexLock l(mu_);
      if (running_ == m) {
        running_.reset();
        stopped_.push_back(m);
      }
    }
    m->stop();
  }
  m->done.Close();
}

void MeshExecService::Stop() {
  std::shared_ptr<Server> m;
  std::vector<std::shared_ptr<Server>> idle;
  {
    MutexLock l(mu_);
    m = std::exchange(running_, nullptr);
    if (!m) return;
    // Stopped servers whose connections have all ended can go now.
    std::erase_if(stopped_, [&idle](const std::shared_ptr<Server>& s) {
      if (!s->done.TryRecv(nullptr)) return false;
      if (s->srv->Connections() != 0) return false;
      idle.push_back(s);
      return true;
    });
    stopped_.push_back(m);
  }
  idle.clear();
  m->stop();
  (void)m->ln->Close();
  qvtime::Timer t = services_.Clock()->NewTimer(kMeshExecStopWait);
  if (Select(Recv(m->done), Recv(t.C)) == 0) {
    t.ctl->Stop();
  } else {
    services_.BackendLogf("mesh-exec: server did not stop within 2s");
  }
  services_.UserLogf("mesh-exec: stopped");
}

void MeshExecService::CloseAll() {
  std::vector<std::shared_ptr<Server>> all;
  std::shared_ptr<MeshExecHosts> hosts;
  {
    MutexLock l(mu_);
    all = std::exchange(stopped_, {});
    if (running_) all.push_back(std::exchange(running_, nullptr));
    hosts = hosts_;
  }
  // The bridge is going: its resumable shells go with it.
  if (hosts) hosts->CloseAll();
  for (const auto& m : all) {
    m->stop();
    (void)m->ln->Close();
    m->srv->Close();
  }
}

}  // namespace halvern::bridge
