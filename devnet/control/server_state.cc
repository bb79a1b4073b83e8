/*
 * Sets up the state the server's parts share, with a default clock, log and policy where the
 * options give none, and offers timers, the network lock and the check that a node key belongs to
 * the calling machine.
 */
#include "devnet/control/server_state.h"

#include "devnet/control/qka_server.h"

namespace halvern::devcontrol {

ServerState::ServerState(Store& store, ServerOptions opts)
    : store_(store),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : std::make_shared<qvtime::StdClock>()),
      logf_(opts_.logf ? opts_.logf : logger::Discard),
      view_(store_, opts_.policy ? opts_.policy : Policy::AllowAll()) {}

ServerState::~ServerState() = default;

void ServerState::ArmTimer(std::shared_ptr<qvtime::TimerController>& timer, Duration first,
                           std::function<void()> fn) {
  // With first = 2 s, the timer is made for 24 h, stored, then reset to 2 s; made with 2 s
  // directly, it could fire before the assignment.
  constexpr Duration kNotYet = 24 * kHour;
  timer = clock_->AfterFunc(kNotYet, Guarded(std::move(fn)));
  timer->Reset(first);
}

QKAServer& ServerState::qka() {
  std::call_once(qka_once_, [this] { qka_ = std::make_shared<QKAServer>(store_, logf_); });
  return *qka_;
}

// status is written only on failure; on success it keeps the caller's value.
Result<NodeRecord> ServerState::BoundNode(const key::MachinePublic& peer, const key::NodePublic& node_key,
                                          int* status) {
  Result<NodeRecord> n = store_.NodeByNodeKey(node_key);
  if (!n.ok()) {
    *status = Is(n.error(), ErrNotFound()) ? 401 : 500;
    return n.error();
  }
  if (n->Machine != peer) {
    *status = 403;
    return Error::New("node key belongs to another machine");
  }
  return n;
}

std::string ServerState::CertDomain(const NodeRecord& n) const { return n.Host + "." + opts_.dns_suffix; }

}  // namespace halvern::devcontrol
