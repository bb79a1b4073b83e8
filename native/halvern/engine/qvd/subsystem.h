// File: qvd/subsystem.h
//
// `SubSystem<T>`: one slot of the system container (system.h). A slot moves
// once from empty to set and is never emptied. Reading an empty slot, or
// filling a set slot with a different value, is a programming error and
// stops the process.
//
// Not synchronised: slots are filled during start-up, before the tasks that
// read them start.
#pragma once

#include <utility>

#include "base/check.h"
#include "base/sprintf.h"

namespace halvern::qvd {

template <typename T>
class SubSystem {
 public:
  // The value; fatal "%v is not set" (naming T) while the slot is empty.
  const T& Get() const {
    if (!set_) Fatal(Sprintf("%v is not set", TypeName<T>()));
    return v_;
  }

  // (value, whether set); a default T while empty. Never fails.
  std::pair<T, bool> GetOK() const { return {v_, set_}; }

  // Fills the slot. Filing the value it already holds (for pointers, the
  // same object) changes nothing; any other value is fatal "%v is already
  // set" (naming T).
  void Set(T v) {
    if (set_) {
      if (v == v_) return;
      Fatal(Sprintf("%v is already set", TypeName<T>()));
    }
    v_ = std::move(v);
    set_ = true;
  }

 private:
  bool set_ = false;
  T v_{};
};

}  // namespace halvern::qvd
