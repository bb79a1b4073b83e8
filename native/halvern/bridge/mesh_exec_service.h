// File: halvern/bridge/mesh_exec_service.h
//
// `MeshExecService`: the remote shell server's switch. It runs an SSH
// server on mesh port 41641 while enabled and keeps the resumable host
// terminals, which outlive every server and engine run.
//
//   MeshExecService shells(services);
//   std::string doc = shells.Enable(true);  // {"ok":true,"running":true,"port":41641}
//
// Its mutex guards only the running and the stopped servers; it is never
// held while listening, serving or waiting.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/mesh_services.h"

namespace halvern::bridge {

class MeshExecHosts;

class MeshExecService {
 public:
  // services outlives the service.
  explicit MeshExecService(MeshServices& services) : services_(services) {}
  MeshExecService(const MeshExecService&) = delete;
  MeshExecService& operator=(const MeshExecService&) = delete;

  // Each answers a result document.
  std::string Enable(bool enable) HV_EXCLUDES(mu_);
  std::string Status() HV_EXCLUDES(mu_);
  // Stops the running server; its connections go on until they end.
  void Stop() HV_EXCLUDES(mu_);
  // Ends the connections of the running and the stopped servers and every
  // resumable terminal, for a bridge that goes away.
  void CloseAll() HV_EXCLUDES(mu_);

 private:
  struct Server;
  std::string start(std::shared_ptr<MeshServer> srv, std::shared_ptr<MeshExecHosts> hosts) HV_EXCLUDES(mu_);
  // Makes the SSH server of m.
  void configure(Server& m, std::shared_ptr<MeshExecHosts> hosts);
  void serve(std::shared_ptr<Server> m) HV_EXCLUDES(mu_);

  MeshServices& services_;
  Mutex mu_;
  std::shared_ptr<Server> running_ HV_GUARDED_BY(mu_);
  // Stopped servers whose connections may still run.
  std::vector<std::shared_ptr<Server>> stopped_ HV_GUARDED_BY(mu_);
  // Made with the first server.
  std::shared_ptr<MeshExecHosts> hosts_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::bridge
