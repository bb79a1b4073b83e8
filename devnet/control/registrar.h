// File: devnet/control/registrar.h
//
// Registration and logins: what /machine/register answers (new nodes, key
// rotation, logout, interactive logins and the follow-ups that wait for
// their approval), the login pages, auth keys, and the admin's decisions
// on registered nodes. Removing ephemeral nodes that stayed offline is the
// end of their registration, so it is here too. Every change of a node goes
// to the fan-out.
//
// A follow-up waits without a task: its response writer is kept until the
// login is approved, the wait is over or the server closes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "corvcfg/register.h"
#include "devnet/control/map_fanout.h"
#include "devnet/control/server_state.h"
#include "net/http2serve/server.h"
#include "qvtime/clock.h"
#include "types/key/machine.h"
#include "types/key/node.h"

namespace halvern::devcontrol {

class Registrar {
 public:
  // Starts the ephemeral nodes' reaper when the options ask for one. Both
  // must outlive the registrar.
  Registrar(ServerState& state, MapFanout& fanout);
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // POST /machine/register of `peer`. `fields`: JSON merged into the answer
  // (a script's), or empty.
  void HandleRegister(const key::MachinePublic& peer, const std::string& body,
                      std::shared_ptr<http2serve::ResponseWriter> w, const std::string& fields = "")
      HV_EXCLUDES(mu_);

  // The page of GET /login/<token> (form), and its POST (approve as the
  // login name `user`). Status and body.
  std::pair<int, std::string> LoginPage(const std::string& token);
  std::pair<int, std::string> ApproveLoginToken(const std::string& token, const std::string& user)
      HV_EXCLUDES(mu_);

  Result<NewAuthKey> CreateAuthKey(const std::string& user, AuthKeyOptions opts);
  Error ApproveLogin(int64_t login_id, const std::string& user) HV_EXCLUDES(mu_);
  Error AuthorizeMachine(corvcfg::NodeID id);
  // Moves the node to user (made when new); its peers hear of it.
  Error SetOwner(corvcfg::NodeID id, const std::string& user);
  // Approves routes for the node beside the policy's approvals (kept with
  // the node); those it advertises take effect.
  Error ApproveRoutes(corvcfg::NodeID id, const std::vector<netip::Prefix>& routes);
  Error ExpireNodeKey(corvcfg::NodeID id);
  Error SetTags(corvcfg::NodeID id, std::vector<std::string> tags);
  Error SetAttributes(corvcfg::NodeID id, corvcfg::NodeCapMap attrs);
  Error DeleteNode(corvcfg::NodeID id);

  // Stops the reaper and answers every waiting follow-up: the server is
  // closing.
  void Close() HV_EXCLUDES(mu_);

 private:
  struct Followup;

  // The answer to an accepted registration of node n.
  Result<corvcfg::RegisterResponse> Accepted(const NodeRecord& n);
  Error QKACheckRegistration(const key::NodePublic& node_key, const std::vector<uint8_t>& sig);
  // Parks a follow-up until its login is approved or the wait is over.
  void ParkFollowup(const key::MachinePublic& peer, const corvcfg::RegisterRequest& req,
                    std::shared_ptr<http2serve::ResponseWriter> w) HV_EXCLUDES(mu_);
  void AnswerFollowups(const key::NodePublic& node_key) HV_EXCLUDES(mu_);
  void ReapEphemeral();

  ServerState& state_;
  const ServerOptions& opts_;
  Store& store_;
  MapFanout& fanout_;

  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  // Registrations waiting for a login's approval, by node key.
  std::multimap<key::NodePublic, std::shared_ptr<Followup>> followups_ HV_GUARDED_BY(mu_);
  std::shared_ptr<qvtime::TimerController> reap_timer_;
};

}  // namespace halvern::devcontrol
