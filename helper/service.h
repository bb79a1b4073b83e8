// File: helper/service.h
//
// `HelperService`: the one service object of the daemon, answering the
// protocol's operations. Operations that change state run one at a time on
// its strand, synchronously with respect to the connection that asked; the
// others run on the connection's own task. Each request is answered on
// behalf of the peer that sent it: the user, group and process ids the
// protocol carries are replaced by the socket's credentials of that peer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/time.h"
#include "helper/net/net_service.h"
#include "helper/net/state_dir_chown.h"
#include "helper/update/update_orchestrator.h"
#include "host/shared/helper_protocol.h"
#include "host/shared/shared_state.h"
#include "qvtime/clock.h"
#include "runtime/serial/serial_queue.h"

namespace velmora::helper {

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  uint64_t connection = 0;  // numbered at accept, for the owner of what it changes
};

struct ServiceOptions {
  std::shared_ptr<halvern::qvtime::Clock> clock;
  std::string status_file_path = std::string(SharedState::kHelperStatusFilePath);
  // When stopBridge answers although its teardown has not run yet.
  halvern::Duration stop_reply_after = std::chrono::seconds(8);
  // Service log lines ("service" category).
  std::function<void(const std::string&)> log;
  // The network operations of system-TUN mode; none where netlink could not
  // be opened, and then those operations are refused.
  std::shared_ptr<net::NetService> net;
  net::AccountLookup accounts = net::SystemAccount;
  // Installs the app's staged releases; none: updates are refused.
  std::shared_ptr<update::UpdateOrchestrator> updates;
};

class HelperService {
 public:
  explicit HelperService(ServiceOptions opts);
  ~HelperService();
  HelperService(const HelperService&) = delete;
  HelperService& operator=(const HelperService&) = delete;

  struct Answer {
    Reply reply;
    int fd = -1;  // a descriptor to send with the reply; the caller closes it after sending
  };
  // Answers one checked request; blocks while its work runs.
  Answer Handle(Request req, const Peer& peer);

  // Runs fn on the strand after what is queued there, and waits for it.
  void RunOnStrand(std::function<void()> fn);

  // A user's last connection closed: what it holds of the network is
  // undone, on the strand, unless still_gone answers false by then (a new
  // connection of the user's came in the meantime).
  void UserLeft(uid_t uid, const std::function<bool()>& still_gone);

 private:
  Reply StopBridge(uint64_t id);
  // The network operations that change the system, one at a time on the
  // strand.
  Reply NetworkChange(const Request& req, const Peer& peer);
  void Teardown();

  const ServiceOptions opts_;
  const SharedState status_;
  halvern::SerialQueue strand_;
};

// The request as the peer may make it: arguments naming a user, group or
// process are the peer's own.
Request BoundToPeer(Request req, const Peer& peer);

}  // namespace velmora::helper
