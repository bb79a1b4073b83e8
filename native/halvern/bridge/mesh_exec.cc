// The remote shell server: an SSH server on mesh port 41641 that admits
// every node the engine's WhoIs knows and hands each session to
// mesh_exec_session.cc.
#include "halvern/bridge/mesh_exec.h"

#include <utility>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "halvern/bridge/mesh_exec_host.h"
#include "halvern/bridge/mesh_exec_session.h"
#include "platform/ssh/server.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"

namespace halvern::bridge {

namespace {

// How long the accept loops wait for the engine to name a caller's node.
constexpr Duration kPeerSourceWait = std::chrono::milliseconds(250);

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
struct Bridge::MeshExecServer {
  std::shared_ptr<netio::Listener> ln;
  std::shared_ptr<ssh::Server> srv;
  Context ctx;
  CancelFunc stop;
  DoneChan done{0};  // the serving task has returned
};

std::string Bridge::EnableMeshExec(bool enable) {
  if (!enable) {
    stopMeshExec();
    return MeshExecResultDoc(true, false);
  }
  std::shared_ptr<MeshServer> srv;
  std::shared_ptr<MeshExecHosts> hosts;
  {
    MutexLock l(mu_);
    if (mesh_exec_) return MeshExecResultDoc(true, true);
    if (run_) srv = run_->srv;
    if (!mesh_exec_hosts_) mesh_exec_hosts_ = std::make_shared<MeshExecHosts>();
    hosts = mesh_exec_hosts_;
  }
  if (!srv) return MeshExecResultDoc(false, false, "tunnel not running — connect first");
  Result<std::shared_ptr<netio::Listener>> ln = srv->Listen("tcp", Sprintf(":%d", kMeshExecPort));
  if (!ln.ok()) return MeshExecResultDoc(false, false, "listen: " + ln.error().Message());

  auto m = std::make_shared<MeshExecServer>();
  m->ln = *ln;
  std::tie(m->ctx, m->stop) = WithCancel(Background());
  const MeshExecEnv env{
      .user_log = [this](std::string_view line) { UserLine(line); },
      .backend_log = [this](const std::string& key, std::string_view line) { BackendLogKeyed(key, line); },
      .state_dir = [this] { return EngineDir(); },
      .clock = clock_,
      .tasks = tasks_,
      .hosts = hosts,
  };
  // The bridge outlives the server: it closes every one before it goes.
  ssh::ServerOptions o;
  o.handler = [env](ssh::Session& s) { return HandleMeshExecSession(env, s); };
  o.global_requests[std::string(kMeshExecCapabilityRequest)] = [](ssh::ByteView) -> std::optional<ssh::Bytes> {
    const std::string doc = EncodeMeshExecCapability({.v = 1, .persistent = true});
    return ssh::Bytes(doc.begin(), doc.end());
  };
  o.admit = [this](const netio::Addr& remote, const std::string&) { return authorizeMeshExecConn(remote); };
  o.log = [this](std::string_view line) { backendLogf("mesh-exec: %s", line); };
  o.clock = clock_;
  capMeshSSHServer(o, connlimit::kMeshExecNode);
  m->srv = std::make_shared<ssh::Server>(std::move(o));
  // Another enable may have won meanwhile, or the engine gone down.
  bool other = false, engine_gone = false;
  {
    MutexLock l(mu_);
    other = mesh_exec_ != nullptr;
    engine_gone = !run_ || run_->srv != srv;
    if (!other && !engine_gone) mesh_exec_ = m;
  }
  if (other || engine_gone) {
    (void)m->ln->Close();
    return other ? MeshExecResultDoc(true, true) : MeshExecResultDoc(false, false, "tunnel not running — connect first");
  }
  if (Error err = tasks_->TryGo("mesh-exec-serve", [this, m] { serveMeshExec(m); })) {
    {
      MutexLock l(mu_);
      if (mesh_exec_ == m) mesh_exec_.reset();
    }
    m->stop();
    (void)m->ln->Close();
    return MeshExecResultDoc(false, false, "serve: " + err.Message());
  }
  AfterFunc(m->ctx, [ln = m->ln] { (void)ln->Close(); });
  userLogf("mesh-exec: listening on corvnet :%d", kMeshExecPort);
  return MeshExecResultDoc(true, true);
}

std::string Bridge::MeshExecStatus() {
  MutexLock l(mu_);
  return MeshExecResultDoc(true, mesh_exec_ != nullptr);
}

void Bridge::serveMeshExec(std::shared_ptr<MeshExecServer> m) {
  Error err = m->srv->Serve(*m->ln);
  if (!m->ctx.IsDone()) {
    // It ended on its own, so nothing is accepted any more: the server no
    // longer counts as running and the next enable starts afresh.
    if (!Is(err, netio::ErrClosed())) backendLogf("mesh-exec: server exited: %v", err);
    {
      MutexLock l(mu_);
      if (mesh_exec_ == m) {
        mesh_exec_.reset();
        mesh_exec_stopped_.push_back(m);
      }
    }
    m->stop();
  }
  m->done.Close();
}

void Bridge::stopMeshExec() {
  std::shared_ptr<MeshExecServer> m;
  std::vector<std::shared_ptr<MeshExecServer>> idle;
  {
    MutexLock l(mu_);
    m = std::exchange(mesh_exec_, nullptr);
    if (!m) return;
    // Stopped servers whose connections have all ended can go now.
    std::erase_if(mesh_exec_stopped_, [&idle](const std::shared_ptr<MeshExecServer>& s) {
      if (!s->done.TryRecv(nullptr)) return false;
      if (s->srv->Connections() != 0) return false;
      idle.push_back(s);
      return true;
    });
    mesh_exec_stopped_.push_back(m);
  }
  idle.clear();
  m->stop();
  (void)m->ln->Close();
  qvtime::Timer t = clock_->NewTimer(kMeshExecStopWait);
  if (Select(Recv(m->done), Recv(t.C)) == 0) {
    t.ctl->Stop();
  } else {
    backendLogf("mesh-exec: server did not stop within 2s");
  }
  userLogf("mesh-exec: stopped");
}

void Bridge::closeMeshExecServers() {
  std::vector<std::shared_ptr<MeshExecServer>> all;
  std::shared_ptr<MeshExecHosts> hosts;
  {
    MutexLock l(mu_);
    all = std::exchange(mesh_exec_stopped_, {});
    if (mesh_exec_) all.push_back(std::exchange(mesh_exec_, nullptr));
    hosts = mesh_exec_hosts_;
  }
  // The bridge is going: its resumable shells go with it.
  if (hosts) hosts->CloseAll();
  for (const auto& m : all) {
    m->stop();
    (void)m->ln->Close();
    m->srv->Close();
  }
}

Result<Context> Bridge::authorizeMeshExecConn(const netio::Addr& remote) {
  std::shared_ptr<MeshServer> srv;
  {
    MutexLock l(mu_);
    if (run_) srv = run_->srv;
  }
  if (!srv) return Error::New("bridge shutting down");
  if (Error err = srv->Start()) return Errorf("no LocalClient: %w", err);
  Result<apitype::WhoIsResponse> who = srv->WhoIs(Background(), remote.ip.String());
  if (!who.ok()) return Errorf("whois: %w", who.error());
  if (!who->Node) return Error::New("caller is not a corvnet peer");
  return WithMeshExecWho(Background(), std::move(*who));
}

std::string Bridge::meshPeerSource(const netio::Addr& remote) {
  const std::string address = remote.ip.IsValid() ? remote.ip.addr().Unmap().String() : remote.String();
  std::shared_ptr<MeshServer> srv;
  {
    MutexLock l(mu_);
    if (run_) srv = run_->srv;
  }
  if (!srv || !remote.ip.IsValid()) return address;
  // Asked on an accept loop: an engine slow to answer costs it a moment,
  // and the connection counts under its address.
  auto [ctx, cancel] = WithTimeout(Background(), kPeerSourceWait);
  Result<apitype::WhoIsResponse> who = srv->WhoIs(ctx, remote.ip.String());
  cancel();
  if (!who.ok() || !who->Node || who->Node->StableID.str().empty()) return address;
  return "node " + who->Node->StableID.str();
}

void Bridge::capMeshSSHServer(ssh::ServerOptions& o, const connlimit::NodeLimits& limits) {
  o.max_connections = limits.connections.max_total;
  o.max_per_source = limits.connections.max_per_source;
  o.max_unauthenticated = limits.handshakes.max_total;
  o.max_unauthenticated_per_source = limits.handshakes.max_per_source;
  o.source_of = [this](const netio::Addr& remote) { return meshPeerSource(remote); };
}

}  // namespace halvern::bridge
