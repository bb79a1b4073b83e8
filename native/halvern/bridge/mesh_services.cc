#include "halvern/bridge/mesh_services.h"

#include "halvern/bridge/mesh_exec_session.h"
#include "platform/ssh/server.h"

namespace halvern::bridge {

namespace {

// How long the accept loops wait for the engine to name a caller's node.
constexpr Duration kPeerSourceWait = std::chrono::milliseconds(250);

}  // namespace

logger::Logf MeshBackendLogf(MeshServices& s) {
  return logger::Logf([&s](std::string_view f, logger::Args a) {
    std::string line;
    fmt_internal::Format(line, f, a, nullptr);
    s.BackendLogKeyed(std::string(f), line);
  });
}

Result<Context> AuthorizeMeshPeer(MeshServices& s, const netio::Addr& remote) {
  std::shared_ptr<MeshServer> srv = s.CurrentServer();
  if (!srv) return Error::New("bridge shutting down");
  if (Error err = srv->Start()) return Errorf("no LocalClient: %w", err);
  Result<apitype::WhoIsResponse> who = srv->WhoIs(Background(), remote.ip.String());
  if (!who.ok()) return Errorf("whois: %w", who.error());
  if (!who->Node) return Error::New("caller is not a corvnet peer");
  return WithMeshExecWho(Background(), std::move(*who));
}

std::string MeshPeerSource(MeshServices& s, const netio::Addr& remote) {
  const std::string address = remote.ip.IsValid() ? remote.ip.addr().Unmap().String() : remote.String();
  std::shared_ptr<MeshServer> srv = s.CurrentServer();
  if (!srv || !remote.ip.IsValid()) return address;
  // Asked on an accept loop: an engine slow to answer costs it a moment,
  // and the connection counts under its address.
  auto [ctx, cancel] = WithTimeout(Background(), kPeerSourceWait);
  Result<apitype::WhoIsResponse> who = srv->WhoIs(ctx, remote.ip.String());
  cancel();
  if (!who.ok() || !who->Node || who->Node->StableID.str().empty()) return address;
  return "node " + who->Node->StableID.str();
}

void CapMeshSSHServer(MeshServices& s, ssh::ServerOptions& o, const connlimit::NodeLimits& limits) {
  o.max_connections = limits.connections.max_total;
  o.max_per_source = limits.connections.max_per_source;
  o.max_unauthenticated = limits.handshakes.max_total;
  o.max_unauthenticated_per_source = limits.handshakes.max_per_source;
  o.source_of = [&s](const netio::Addr& remote) { return MeshPeerSource(s, remote); };
}

}  // namespace halvern::bridge
