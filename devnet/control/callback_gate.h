// File: devnet/control/callback_gate.h
//
// Timer and context callbacks of the server may fire while it closes or
// after it is gone. Each passes a gate whose state outlives the server: one
// that fires once the gate is shut touches nothing of the server, and the
// server's Close waits for those already inside.
#pragma once

#include <functional>
#include <memory>

#include "base/mutex.h"

namespace halvern::devcontrol {

class CallbackGate {
 public:
  // fn, run only while the gate is open.
  std::function<void()> Guard(std::function<void()> fn) const;
  // Shuts the gate; false when it was shut already.
  bool Shut();
  bool IsShut() const;
  // Waits until no guarded callback runs.
  void WaitIdle();

 private:
  struct State {
    Mutex mu;
    bool closed HV_GUARDED_BY(mu) = false;
    int running HV_GUARDED_BY(mu) = 0;
    CondVar cv;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace halvern::devcontrol
