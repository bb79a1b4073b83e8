/*
 * Counts the guarded callbacks now running in a state each wrapper co-owns, so that closing can
 * refuse new ones and wait out the rest.
 */
#include "devnet/control/callback_gate.h"

namespace halvern::devcontrol {

std::function<void()> CallbackGate::Guard(std::function<void()> fn) const {
  return [gate = state_, fn = std::move(fn)] {
    {
      MutexLock lk(gate->mu);
      if (gate->closed) return;
      gate->running++;
    }
    // Runs unlocked, so callbacks may overlap and may call Shut or IsShut themselves.
    fn();
    MutexLock lk(gate->mu);
    if (--gate->running == 0) gate->cv.SignalAll();
  };
}

bool CallbackGate::Shut() {
  MutexLock lk(state_->mu);
  if (state_->closed) return false;
  state_->closed = true;
  return true;
}

bool CallbackGate::IsShut() const {
  MutexLock lk(state_->mu);
  return state_->closed;
}

void CallbackGate::WaitIdle() {
  MutexLock lk(state_->mu);
  while (state_->running > 0) state_->cv.Wait(state_->mu);
}

}  // namespace halvern::devcontrol
