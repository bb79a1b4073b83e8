// File: devnet/control/server_state.h
//
// What every part of the coordination server shares: the store and the
// in-memory view of it, the options, the clock, the log, the network lock's
// state and the gate its callbacks pass. The parts (registration, the map
// fan-out, the side requests) each hold a reference to one ServerState;
// it knows none of them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "devnet/control/callback_gate.h"
#include "devnet/control/node_view.h"
#include "devnet/control/server_options.h"
#include "devnet/control/store.h"
#include "qvtime/clock.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/logger/logger.h"

namespace halvern::devcontrol {

class QKAServer;

class ServerState {
 public:
  // `store` must outlive the state.
  ServerState(Store& store, ServerOptions opts);
  ~ServerState();
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  Store& store() const { return store_; }
  const ServerOptions& opts() const { return opts_; }
  qvtime::Clock& clock() const { return *clock_; }
  Time Now() const { return clock_->Now(); }
  const logger::Logf& logf() const { return logf_; }
  NodeView& view() { return view_; }
  const NodeView& view() const { return view_; }
  CallbackGate& gate() { return gate_; }
  // fn, run only while the server is open (see CallbackGate).
  std::function<void()> Guarded(std::function<void()> fn) const { return gate_.Guard(std::move(fn)); }
  // True once the server began to close.
  bool Closed() const { return gate_.IsShut(); }
  // Stores in `timer` a guarded timer that runs fn after `first`. A
  // callback that resets its own timer finds it stored: it is armed only
  // once it is there.
  void ArmTimer(std::shared_ptr<qvtime::TimerController>& timer, Duration first, std::function<void()> fn);

  // The network lock over the store, made on first use.
  QKAServer& qka();

  // The node of `peer` holding `node_key`: 401 when no node has the key,
  // 403 when another machine's node has it.
  Result<NodeRecord> BoundNode(const key::MachinePublic& peer, const key::NodePublic& node_key, int* status);
  // The domain of the node's certificate: its host name under the suffix.
  std::string CertDomain(const NodeRecord& n) const;

 private:
  Store& store_;
  const ServerOptions opts_;
  const std::shared_ptr<qvtime::Clock> clock_;
  const logger::Logf logf_;
  NodeView view_;
  CallbackGate gate_;
  std::once_flag qka_once_;
  std::shared_ptr<QKAServer> qka_;
};

}  // namespace halvern::devcontrol
