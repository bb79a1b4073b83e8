// File: devnet/control/qka_store.h
//
// What devnet-control keeps of its corvnet's network lock: the lock's
// record (enabled, the last active ancestor, the disablement secret once
// used) and the lock's updates (AUMs) by hash. Node-key signatures live in
// the node records (NodeRecord::KeySignature).
//
// A store without network-lock support refuses every call with
// ErrQKAUnsupported(). The rules of Store apply: atomic writes, reads see
// every write that returned before they started.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace halvern::devcontrol {

// "network lock not supported by this store"
const Error& ErrQKAUnsupported();

struct QKALockRecord {
  bool Enabled = false;
  std::optional<std::array<uint8_t, 32>> LastActiveAncestor;
  // The secret that disabled the lock; handed to nodes that ask for a
  // bootstrap while the lock is off.
  std::vector<uint8_t> DisablementSecret;
};

struct QKAAUMRecord {
  std::array<uint8_t, 32> Hash{};
  std::optional<std::array<uint8_t, 32>> Parent;  // absent for a genesis
  std::vector<uint8_t> Data;                      // the serialised update
};

class QKAStore {
 public:
  virtual ~QKAStore() = default;

  // The zero record when the lock was never set up.
  virtual Result<QKALockRecord> QKALock() { return ErrQKAUnsupported(); }
  virtual Error SetQKALock(const QKALockRecord&) { return ErrQKAUnsupported(); }
  // Removes every update and sets the record, as one write.
  virtual Error ResetQKA(const QKALockRecord&) { return ErrQKAUnsupported(); }
  // The serialised update; ErrNotFound when there is none.
  virtual Result<std::vector<uint8_t>> QKAAUM(const std::array<uint8_t, 32>&) { return ErrQKAUnsupported(); }
  virtual Result<std::vector<std::vector<uint8_t>>> QKAChildAUMs(const std::array<uint8_t, 32>&) {
    return ErrQKAUnsupported();
  }
  // The updates no stored update names as parent.
  virtual Result<std::vector<std::vector<uint8_t>>> QKAHeadAUMs() { return ErrQKAUnsupported(); }
  // Adds the updates not stored yet.
  virtual Error CommitQKAAUMs(const std::vector<QKAAUMRecord>&) { return ErrQKAUnsupported(); }
};

}  // namespace halvern::devcontrol
