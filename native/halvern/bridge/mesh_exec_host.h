// File: halvern/bridge/mesh_exec_host.h
//
// Resumable terminals: shells that outlive the SSH connection that started
// them, named by the caller's stable node ID and a resume token. Each keeps
// the newest megabyte of its output numbered by 64-bit offsets, so that a
// later connection replays exactly what its client missed; one connection is
// attached at a time, and a new one supersedes it. The registry belongs to
// the bridge: stopping the server or the engine leaves the shells running.
//
// Locks: the registry's mutex only around lookups, inserts and deletes;
// each terminal's own mutex around its fields, never while waiting or doing
// input or output.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "qvtime/clock.h"

namespace halvern::bridge {

struct MeshExecHostSession;

struct MeshExecSessionKey {
  std::string owner;  // the caller's stable node ID
  std::string token;
  auto operator<=>(const MeshExecSessionKey&) const = default;
};

inline constexpr size_t kMeshExecMaxTerminals = 64;
inline constexpr size_t kMeshExecMaxTerminalsPerOwner = 16;

class MeshExecHosts : public std::enable_shared_from_this<MeshExecHosts> {
 public:
  // The entry of key, made and registered when new (second: true); fails
  // when the limits are reached.
  Result<std::pair<std::shared_ptr<MeshExecHostSession>, bool>> HostFor(const MeshExecSessionKey& key)
      HV_EXCLUDES(mu_);
  // Removes key only while it names this very entry.
  void Remove(const MeshExecSessionKey& key, const MeshExecHostSession* entry) HV_EXCLUDES(mu_);
  bool Holds(const MeshExecSessionKey& key, const MeshExecHostSession* entry) HV_EXCLUDES(mu_);
  // Takes key out of the registry; none when it was not there.
  std::shared_ptr<MeshExecHostSession> Take(const MeshExecSessionKey& key) HV_EXCLUDES(mu_);
  // Ends every terminal, for a bridge that goes away.
  void CloseAll() HV_EXCLUDES(mu_);
  size_t Size() HV_EXCLUDES(mu_);

 private:
  Mutex mu_;  // meshExecSessionsMu
  std::map<MeshExecSessionKey, std::shared_ptr<MeshExecHostSession>> sessions_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::bridge
