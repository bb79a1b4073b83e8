// The remote files server: an SSH server on mesh port 41643 that admits
// every node the engine's WhoIs knows and serves only the "sftp" subsystem,
// read-only unless the owner turns writing on, with write grants into the
// desk inbox for desk viewers' devices.
#include "halvern/bridge/mesh_fs_service.h"

#include <algorithm>
#include <any>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "halvern/bridge/mesh_exec_session.h"
#include "halvern/bridge/mesh_fs.h"
#include "net/netio/mkdir_all.h"
#include "platform/sftp/handle_budget.h"
#include "platform/sftp/server.h"
#include "platform/ssh/server.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"

namespace halvern::bridge {

namespace {


constexpr Duration kMeshFSStopWait = std::chrono::seconds(2);
// Files and folders the SFTP sessions of one connection may hold open,
// and those of all connections of one node: a quarter of the process's
// budget at most, so that other nodes can still open files.
constexpr size_t kMeshFSHandlesPerConnection = 64;
constexpr size_t kMeshFSHandlesPerNode = 128;
// The context key of a connection's handle budget.
constexpr char kMeshFSHandlesKey[] = "velmora.sftp-handles";
constexpr const char* kMeshFSNotRunning = "tunnel not running — connect first";
constexpr std::string_view kMeshFSOnlySFTP =
    "velmora mesh-fs only speaks the sftp subsystem. Use an SFTP client, or velmora's own \"Browse files\" UI.\n";

struct MeshFSResult {
  bool ok = false;
  bool running = false;
  int64_t port = 0;
  bool writable = false;
  std::string error;
};
constexpr auto kMeshFSResultFields =
    wire::Fields(HV_WIRE_FIELD(MeshFSResult, ok), HV_WIRE_FIELD(MeshFSResult, running),
                 HV_WIRE_FIELD(MeshFSResult, port, wire::kOmitZero),
                 HV_WIRE_FIELD(MeshFSResult, writable, wire::kOmitZero),
                 HV_WIRE_FIELD(MeshFSResult, error, wire::kOmitEmpty));
HV_WIRE_DEFINE(MeshFSResult, kMeshFSResultFields)

struct MeshFSStatusDoc {
  bool ok = true;
  bool running = false;
  int64_t port = 0;
  bool writable = false;
  std::string rootDir;
};
constexpr auto kMeshFSStatusFields = wire::Fields(HV_WIRE_FIELD(MeshFSStatusDoc, ok),
                                                  HV_WIRE_FIELD(MeshFSStatusDoc, running),
                                                  HV_WIRE_FIELD(MeshFSStatusDoc, port), HV_WIRE_FIELD(MeshFSStatusDoc, writable),
                                                  HV_WIRE_FIELD(MeshFSStatusDoc, rootDir));
HV_WIRE_DEFINE(MeshFSStatusDoc, kMeshFSStatusFields)

struct MeshFSWritableDoc {
  bool ok = true;
  bool running = false;
  bool writable = false;
};
constexpr auto kMeshFSWritableFields =
    wire::Fields(HV_WIRE_FIELD(MeshFSWritableDoc, ok), HV_WIRE_FIELD(MeshFSWritableDoc, running),
                 HV_WIRE_FIELD(MeshFSWritableDoc, writable));
HV_WIRE_DEFINE(MeshFSWritableDoc, kMeshFSWritableFields)

std::string MeshFSResultDoc(bool running, bool writable, std::string error = "") {
  return wire::Marshal(MeshFSResult{.ok = error.empty(),
                                    .running = running,
                                    .port = running ? kMeshFSPort : 0,
                                    .writable = running && writable,
                                    .error = std::move(error)})
      .value();
}

}  // namespace

// One running server. Its lock guards the write switch and the grants;
// the root stays as it was at the start.
struct MeshFSService::Server {
  struct Grant {
    std::string inbox;
    std::set<int32_t> sessions;
  };
  // What one SFTP session may do, decided when it starts and asked again
  // before each of its changes.
  struct Decision {
    sftp::WritePolicy write = sftp::WritePolicy::ReadOnly();
    std::string working_dir;
  };
  // A session that may change files, with what it started with.
  struct Writer {
    std::string peer;
    sftp::WritePolicy::Kind kind;
    std::shared_ptr<ssh::Channel> channel;
  };

  std::shared_ptr<netio::Listener> ln;
  std::shared_ptr<ssh::Server> srv;
  Context ctx;
  CancelFunc stop;
  DoneChan done{0};  // the serving task has returned
  const std::string root_dir;

  RWMutex mu;
  bool writable HV_GUARDED_BY(mu) = false;
  std::map<std::string, Grant> write_peers HV_GUARDED_BY(mu);

  // The handle budgets of the nodes that hold connections.
  ssh::KeyedBudgets node_handles{std::min(kMeshFSHandlesPerNode, sftp::ProcessHandleBudget()->limit() / 4),
                                 sftp::ProcessHandleBudget()};

  Mutex writers_mu;
  std::map<uint64_t, Writer> writers HV_GUARDED_BY(writers_mu);
  uint64_t next_writer HV_GUARDED_BY(writers_mu) = 0;

  Server(bool w, std::string root) : root_dir(std::move(root)), writable(w) {}
  // The SSH server's sessions read the fields below; they end first.
  ~Server() {
    if (srv) srv->Close();
  }

  bool isWritable() HV_EXCLUDES(mu) {
    ReaderLock l(mu);
    return writable;
  }
  void setWritable(bool w) HV_EXCLUDES(mu, writers_mu) {
    {
      WriterLock l(mu);
      writable = w;
    }
    closeWithdrawn();
  }
  void grantDeskWrite(const std::string& peer, const std::string& inbox, int32_t session) HV_EXCLUDES(mu) {
    WriterLock l(mu);
    auto [it, fresh] = write_peers.try_emplace(peer);
    if (fresh) it->second.inbox = inbox;
    it->second.sessions.insert(session);
  }
  void revokeDeskWrite(const std::string& peer, int32_t session) HV_EXCLUDES(mu, writers_mu) {
    {
      WriterLock l(mu);
      auto it = write_peers.find(peer);
      if (it == write_peers.end()) return;
      it->second.sessions.erase(session);
      if (it->second.sessions.empty()) write_peers.erase(it);
    }
    closeWithdrawn();
  }
  // A granted peer without the switch writes only beneath its inbox, and
  // through descriptors opened there, so a link inside cannot lead out.
  Decision writeDecision(const std::string& peer) HV_EXCLUDES(mu) {
    ReaderLock l(mu);
    if (auto it = peer.empty() ? write_peers.end() : write_peers.find(peer); it != write_peers.end()) {
      return {writable ? sftp::WritePolicy::Unrestricted() : sftp::WritePolicy::Beneath(it->second.inbox),
              it->second.inbox};
    }
    return {writable ? sftp::WritePolicy::Unrestricted() : sftp::WritePolicy::ReadOnly(), MeshFSRootDir(root_dir)};
  }
  // Whether a session that started with `kind` may still change files: a
  // grant's session while the grant or the switch lasts, a session of the
  // switch while the switch is on.
  bool mayStillWrite(const std::string& peer, sftp::WritePolicy::Kind kind) HV_EXCLUDES(mu) {
    const sftp::WritePolicy::Kind now = writeDecision(peer).write.kind();
    if (now == sftp::WritePolicy::Kind::kReadOnly) return false;
    return kind != sftp::WritePolicy::Kind::kUnrestricted || now == sftp::WritePolicy::Kind::kUnrestricted;
  }
  // A new connection's handle budget, below its node's.
  std::shared_ptr<ssh::Budget> connectionHandles(const std::string& peer) {
    return sftp::NewHandleBudget(kMeshFSHandlesPerConnection, node_handles.For(peer));
  }
  uint64_t addWriter(Writer w) HV_EXCLUDES(writers_mu) {
    MutexLock l(writers_mu);
    writers.emplace(next_writer, std::move(w));
    return next_writer++;
  }
  void removeWriter(uint64_t id) HV_EXCLUDES(writers_mu) {
    MutexLock l(writers_mu);
    writers.erase(id);
  }
  // Closes the sessions whose right to write went with the last change of
  // the switch or the grants.
  void closeWithdrawn() HV_EXCLUDES(mu, writers_mu) {
    std::vector<Writer> all;
    {
      MutexLock l(writers_mu);
      for (const auto& [id, w] : writers) all.push_back(w);
    }
    for (const Writer& w : all) {
      if (!mayStillWrite(w.peer, w.kind)) (void)w.channel->Close();
    }
  }
};

std::string MeshFSService::Enable(bool enable, bool writable, const std::string& root_dir) {
  if (!enable) {
    Stop();
    return MeshFSResultDoc(false, false);
  }
  std::shared_ptr<MeshServer> srv = services_.CurrentServer();
  if (std::shared_ptr<Server> m = running()) {
    m->setWritable(writable);
    return MeshFSResultDoc(true, writable);
  }
  if (!srv) return MeshFSResultDoc(false, false, kMeshFSNotRunning);
  return start(std::move(srv), writable, root_dir);
}

std::string MeshFSService::start(std::shared_ptr<MeshServer> srv, bool writable, const std::string& root_dir) {
  Result<std::shared_ptr<netio::Listener>> ln = srv->Listen("tcp", Sprintf(":%d", kMeshFSPort));
  if (!ln.ok()) return MeshFSResultDoc(false, false, "listen: " + ln.error().Message());
  auto m = std::make_shared<Server>(writable, root_dir);
  m->ln = *ln;
  std::tie(m->ctx, m->stop) = WithCancel(Background());
  configure(*m);
  // Another enable may have won meanwhile, or the engine gone down.
  std::shared_ptr<Server> other;
  bool engine_gone = false;
  {
    MutexLock l(mu_);
    other = running_;
    engine_gone = services_.CurrentServer() != srv;
    if (!other && !engine_gone) running_ = m;
  }
  if (other || engine_gone) {
    (void)m->ln->Close();
    if (!other) return MeshFSResultDoc(false, false, kMeshFSNotRunning);
    other->setWritable(writable);
    return MeshFSResultDoc(true, writable);
  }
  if (Error err = services_.Tasks()->TryGo("mesh-fs-serve", [this, m] { serve(m); })) {
    {
      MutexLock l(mu_);
      if (running_ == m) running_.reset();
    }
    m->stop();
    (void)m->ln->Close();
    return MeshFSResultDoc(false, false, "serve: " + err.Message());
  }
  AfterFunc(m->ctx, [ln = m->ln] { (void)ln->Close(); });
  services_.UserLogf("mesh-fs: listening on corvnet :%d (writable=%v)", kMeshFSPort, writable);
  return MeshFSResultDoc(true, writable);
}

void MeshFSService::configure(Server& m) {
  // The service outlives the server: stopping it closes the SSH server.
  ssh::ServerOptions o;
  Server* raw = &m;
  MeshServices& s = services_;
  o.handler = [this, raw](ssh::Session& session) { return serveSession(*raw, session); };
  o.admit = [&s, raw](const netio::Addr& remote, const std::string&) -> Result<Context> {
    HV_ASSIGN_OR_RETURN(Context ctx, AuthorizeMeshPeer(s, remote));
    return WithValue(ctx, kMeshFSHandlesKey, raw->connectionHandles(MeshExecCallerOf(ctx).stable_id));
  };
  o.log = [&s](std::string_view line) { s.BackendLogf("mesh-fs: %s", line); };
  o.clock = s.Clock();
  CapMeshSSHServer(s, o, connlimit::kMeshFSNode);
  m.srv = std::make_shared<ssh::Server>(std::move(o));
}

std::shared_ptr<MeshFSService::Server> MeshFSService::running() {
  MutexLock l(mu_);
  return running_;
}

std::string MeshFSService::Status() {
  std::shared_ptr<Server> m = running();
  if (!m) return R"({"ok":true,"running":false})";
  return wire::Marshal(MeshFSStatusDoc{
                           .running = true, .port = kMeshFSPort, .writable = m->isWritable(), .rootDir = m->root_dir})
      .value();
}

std::string MeshFSService::SetWritable(bool writable) {
  std::shared_ptr<Server> m = running();
  if (m) m->setWritable(writable);
  return wire::Marshal(MeshFSWritableDoc{.running = m != nullptr, .writable = writable}).value();
}

void MeshFSService::serve(std::shared_ptr<Server> m) {
  Error err = m->srv->Serve(*m->ln);
  if (!m->ctx.IsDone()) {
    // It ended on its own, so nothing is accepted any more: the server no
    // longer counts as running and the next enable starts afresh.
    if (!Is(err, netio::ErrClosed())) services_.BackendLogf("mesh-fs: server exited: %v", err);
    {
      MutexLock l(mu_);
      if (running_ == m) running_.reset();
    }
    m->stop();
  }
  m->done.Close();
}

int MeshFSService::serveSession(Server& m, ssh::Session& s) {
  if (s.kind() != ssh::SessionKind::kSubsystem || s.command() != "sftp") {
    (void)s.WriteStderr(kMeshFSOnlySFTP);
    return 1;
  }
  const std::string peer = MeshExecCallerOf(s.context()).stable_id;
  const Server::Decision d = m.writeDecision(peer);
  sftp::ServerOptions o;
  o.working_dir = d.working_dir;
  o.write = d.write;
  if (const std::any* v = s.context().Value(kMeshFSHandlesKey)) {
    o.connection_handles = std::any_cast<std::shared_ptr<ssh::Budget>>(*v);
  }
  const sftp::WritePolicy::Kind kind = d.write.kind();
  std::optional<uint64_t> writer;
  if (kind != sftp::WritePolicy::Kind::kReadOnly) {
    // The owner who switches writing off, or the desk session that ends,
    // expects writing to stop: the session is asked before each change and
    // closed when its right goes.
    o.still_writable = [&m, peer, kind] { return m.mayStillWrite(peer, kind); };
    writer = m.addWriter({.peer = peer, .kind = kind, .channel = s.shared_channel()});
  }
  Error err = sftp::Serve(*s.DataStream(), o);
  if (writer) m.removeWriter(*writer);
  if (err) {
    services_.BackendLogf("mesh-fs: sftp.Serve: %v", err);
    return 1;
  }
  return 0;
}

void MeshFSService::Stop() {
  std::shared_ptr<Server> m;
  {
    MutexLock l(mu_);
    m = std::exchange(running_, nullptr);
  }
  if (!m) return;
  m->stop();
  (void)m->ln->Close();
  qvtime::Timer t = services_.Clock()->NewTimer(kMeshFSStopWait);
  if (Select(Recv(m->done), Recv(t.C)) == 0) {
    t.ctl->Stop();
  } else {
    services_.BackendLogf("mesh-fs: server did not stop within 2s");
  }
  // Sessions end with their server: a session that outlived the switch
  // would keep writing after the owner turned sharing off.
  m->srv->Close();
  services_.UserLogf("mesh-fs: stopped");
}

std::pair<std::string, bool> MeshFSService::GrantDeskFileRecv(const std::string& peer_id, int32_t session_id) {
  std::shared_ptr<Server> m = running();
  if (!m || peer_id.empty()) return {"", false};
  Result<std::string> inbox = DeskFileRecvInbox();
  if (!inbox.ok()) {
    services_.BackendLogf("mesh-fs: desk file recv grant: %v", inbox.error());
    return {"", false};
  }
  if (Error err = netio::MkdirAll(*inbox, 0755)) {
    services_.BackendLogf("mesh-fs: create inbox %s: %v", *inbox, err);
    return {"", false};
  }
  m->grantDeskWrite(peer_id, *inbox, session_id);
  services_.UserLogf("mesh-fs: desk file recv granted to %s (session %d) -> %s", peer_id, session_id, *inbox);
  return {*inbox, true};
}

void MeshFSService::RevokeDeskFileRecv(const std::string& peer_id, int32_t session_id) {
  std::shared_ptr<Server> m = running();
  if (m && !peer_id.empty()) m->revokeDeskWrite(peer_id, session_id);
}

}  // namespace halvern::bridge
