// The registry of running SFTP transfers and their progress documents: a
// document at the start, when the total is known, at most one per transfer
// per 100 ms of the bridge's clock besides the forced ones, and at the end.
#include <utility>
#include <vector>

#include "halvern/bridge/bridge.h"

namespace halvern::bridge {

namespace {

constexpr Duration kSftpProgressInterval = std::chrono::milliseconds(100);

}  // namespace

void Bridge::emitSftpTransfersLocked() {
  if (!listener_) return;
  std::vector<SftpTransferSnapshot> list;
  for (const auto& kv : sftp_transfers_) list.push_back(kv.second.snap);
  queueSftpTransfersLocked(std::move(list));
}

Error Bridge::beginSftpTransfer(const std::string& id, const std::string& op) {
  if (id.empty()) return Error::New("transferId is required");
  {
    MutexLock l(mu_);
    if (sftp_transfers_.contains(id)) return Error::New("transferId already active");
    sftp_transfers_[id] = SftpTransfer{.snap = {.id = id, .op = op, .bytes = 0, .total = -1}, .last_emit = Now()};
    emitSftpTransfersLocked();
  }
  DeliverPending();
  return Error();
}

void Bridge::setSftpTransferTotal(const std::string& id, int64_t total) {
  {
    MutexLock l(mu_);
    auto it = sftp_transfers_.find(id);
    if (it == sftp_transfers_.end()) return;
    it->second.snap.total = total;
    it->second.last_emit = Now();
    emitSftpTransfersLocked();
  }
  DeliverPending();
}

void Bridge::addSftpTransferBytes(const std::string& id, int64_t n, bool force) {
  {
    MutexLock l(mu_);
    auto it = sftp_transfers_.find(id);
    if (it == sftp_transfers_.end()) return;
    it->second.snap.bytes += n;
    const Time now = Now();
    if (!force && now.Sub(it->second.last_emit) < kSftpProgressInterval) return;
    it->second.last_emit = now;
    emitSftpTransfersLocked();
  }
  DeliverPending();
}

void Bridge::endSftpTransfer(const std::string& id) {
  {
    MutexLock l(mu_);
    if (sftp_transfers_.erase(id) == 0) return;
    emitSftpTransfersLocked();
  }
  DeliverPending();
}

bool Bridge::sftpTransferIsCancelled(const std::string& id) {
  MutexLock l(mu_);
  auto it = sftp_transfers_.find(id);
  return it != sftp_transfers_.end() && it->second.cancelled;
}

std::string Bridge::SftpCancel(const std::string& transfer_id) {
  MutexLock l(mu_);
  auto it = sftp_transfers_.find(transfer_id);
  if (it == sftp_transfers_.end()) return R"({"ok":false,"error":"transfer is not active"})";
  it->second.cancelled = true;
  return R"({"ok":true,"cancelled":true})";
}

}  // namespace halvern::bridge
