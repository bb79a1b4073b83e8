// File: halvern/bridge/mesh_msg_service.h
//
// `MeshMsgService`: one-line messages on mesh port 41642. The server keeps
// what callers send in an in-memory inbox the host drains; Send delivers
// one line to another device and waits for its acknowledgement.
//
// Two mutexes: one for the running server, one for the inbox; neither is
// held while listening, reading or waiting, nor together.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "halvern/bridge/mesh_msg.h"
#include "halvern/bridge/mesh_services.h"

namespace halvern::bridge {

class MeshMsgService {
 public:
  // services outlives the service.
  explicit MeshMsgService(MeshServices& services) : services_(services) {}
  MeshMsgService(const MeshMsgService&) = delete;
  MeshMsgService& operator=(const MeshMsgService&) = delete;

  // The server switch and its status answer result documents.
  std::string Enable(bool enable) HV_EXCLUDES(mu_);
  std::string Status() HV_EXCLUDES(mu_);
  // Stops the server and empties the inbox.
  void Stop() HV_EXCLUDES(mu_, inbox_mu_);
  std::string Send(const std::string& host, const std::string& payload, int32_t timeout_ms);
  // Takes the inbox ("[]" when empty).
  std::string Drain() HV_EXCLUDES(inbox_mu_);

 private:
  struct Server;
  std::string start(std::shared_ptr<MeshServer> srv) HV_EXCLUDES(mu_);
  void acceptLoop(std::shared_ptr<Server> m) HV_EXCLUDES(mu_);
  void handleConn(netio::Conn& c) HV_EXCLUDES(inbox_mu_);
  void appendInbox(MeshMsgInboxItem item) HV_EXCLUDES(inbox_mu_);

  MeshServices& services_;
  Mutex mu_;
  std::shared_ptr<Server> running_ HV_GUARDED_BY(mu_);
  Mutex inbox_mu_;
  std::deque<MeshMsgInboxItem> inbox_ HV_GUARDED_BY(inbox_mu_);
};

}  // namespace halvern::bridge
