// File: halvern/bridge/mesh_exec_session.h
//
// One remote shell session, from the SSH session the server hands over to
// its end: a termination request, a command on pipes, a plain interactive
// shell on a pseudo-terminal, or an attach request for a resumable one.
// The caller's identity comes from the WhoIs answer the server's login
// judge kept with the connection (WithMeshExecWho).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "halvern/bridge/mesh_exec_env.h"
#include "runtime/context.h"
#include "types/apitype/apitype.h"

namespace halvern::ssh {
class Session;
}  // namespace halvern::ssh

namespace halvern::bridge {

struct MeshExecAttachRequest;

// Who is calling: the node's name without its trailing dot ("unknown"
// without an identity) and its stable ID ("" without one).
struct MeshExecCaller {
  std::string name = "unknown";
  std::string stable_id;
};

// The connection's context with the WhoIs answer under "velmora.who".
Context WithMeshExecWho(const Context& parent, apitype::WhoIsResponse who);
MeshExecCaller MeshExecCallerOf(const Context& ctx);

// Serves one session to its end; the result is its exit status.
int HandleMeshExecSession(const MeshExecEnv& env, ssh::Session& s);

int RunMeshExecCommand(const MeshExecEnv& env, ssh::Session& s, const MeshExecCaller& who, const std::string& command,
                       const std::vector<std::string>& client_env);
int StartInteractiveShell(const MeshExecEnv& env, ssh::Session& s, const MeshExecCaller& who,
                          const std::vector<std::string>& client_env);
// Serves one attach request to a resumable terminal (mesh_exec_host.cc).
int StartResumableInteractiveShell(const MeshExecEnv& env, ssh::Session& s, const MeshExecCaller& who,
                                   const MeshExecAttachRequest& req, const std::vector<std::string>& client_env);
int RejectMeshExecResume(const MeshExecEnv& env, ssh::Session& s, const Error& why);
// Ends the owner's terminal of that token; one the host does not know ends
// at once.
Error TerminateMeshExecHost(const MeshExecEnv& env, const std::string& owner, int64_t v, const std::string& token);

}  // namespace halvern::bridge
