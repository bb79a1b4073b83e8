// File: halvern/bridge/sftp_transfers.h
//
// `SftpTransfers`: the running SFTP transfers of the remote files client
// and their progress documents: one at the start, when the total is known,
// at most one per transfer per 100 ms of the clock besides the forced ones,
// and one at the end. A cancel marks a transfer; the copy asks before each
// piece.
//
// Its mutex guards the registry; documents queue under it, so they reach
// the listener in the order of the changes, and go out after it is released.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "halvern/bridge/mesh_services.h"

namespace halvern::bridge {

class SftpTransfers {
 public:
  // services outlives the registry.
  explicit SftpTransfers(MeshServices& services) : services_(services) {}

  Error Begin(const std::string& id, const std::string& op) HV_EXCLUDES(mu_);
  void SetTotal(const std::string& id, int64_t total) HV_EXCLUDES(mu_);
  void AddBytes(const std::string& id, int64_t n, bool force) HV_EXCLUDES(mu_);
  void End(const std::string& id) HV_EXCLUDES(mu_);
  bool IsCancelled(const std::string& id) HV_EXCLUDES(mu_);
  // A result document.
  std::string Cancel(const std::string& id) HV_EXCLUDES(mu_);

  // Ends a transfer that Begin started when it goes, on every way out.
  struct Ender {
    SftpTransfers& t;
    const std::string& id;
    ~Ender() { t.End(id); }
  };

 private:
  struct Transfer {
    SftpTransferSnapshot snap;
    bool cancelled = false;
    Time last_emit;
  };
  void queueLocked() HV_REQUIRES(mu_);

  MeshServices& services_;
  Mutex mu_;
  std::map<std::string, Transfer> transfers_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::bridge
