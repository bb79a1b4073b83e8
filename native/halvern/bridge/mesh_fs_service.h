// File: halvern/bridge/mesh_fs_service.h
//
// `MeshFSService`: the remote files server's switch. While enabled, an SSH
// server on mesh port 41643 serves the "sftp" subsystem to the corvnet's
// nodes, read-only unless the owner turns writing on; a desk viewer's
// device may write into the desk inbox while one of its desk sessions
// lasts.
//
// Its mutex guards only the running server; the server's own locks guard
// the write switch and the grants. None is held while listening or waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "halvern/bridge/mesh_services.h"

namespace halvern::ssh {
class Session;
}  // namespace halvern::ssh

namespace halvern::bridge {

class MeshFSService {
 public:
  // services outlives the service.
  explicit MeshFSService(MeshServices& services) : services_(services) {}
  MeshFSService(const MeshFSService&) = delete;
  MeshFSService& operator=(const MeshFSService&) = delete;

  // The sharing switch answers a result document; a running server only
  // takes the new write switch.
  std::string Enable(bool enable, bool writable, const std::string& root_dir) HV_EXCLUDES(mu_);
  std::string Status() HV_EXCLUDES(mu_);
  std::string SetWritable(bool writable) HV_EXCLUDES(mu_);
  // Stops the server and ends its sessions.
  void Stop() HV_EXCLUDES(mu_);

  // The grant answers the inbox and true, or ("", false) while the server
  // is stopped or the inbox cannot be made; revoking the peer's last
  // session drops the grant.
  std::pair<std::string, bool> GrantDeskFileRecv(const std::string& peer_id, int32_t session_id) HV_EXCLUDES(mu_);
  void RevokeDeskFileRecv(const std::string& peer_id, int32_t session_id) HV_EXCLUDES(mu_);

 private:
  struct Server;
  std::shared_ptr<Server> running() HV_EXCLUDES(mu_);
  std::string start(std::shared_ptr<MeshServer> srv, bool writable, const std::string& root_dir) HV_EXCLUDES(mu_);
  // Makes the SSH server of m.
  void configure(Server& m);
  void serve(std::shared_ptr<Server> m) HV_EXCLUDES(mu_);
  int serveSession(Server& m, ssh::Session& s);

  MeshServices& services_;
  Mutex mu_;
  std::shared_ptr<Server> running_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::bridge
