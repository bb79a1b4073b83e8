/*
 * Keeps a registry of running transfers and queues a snapshot of the whole list when one starts,
 * learns its total, moves on or ends. Each change and its queueing happen under the mutex, and
 * DeliverQueued runs after it is released. Begin has to come first: for an unknown id the later
 * calls change nothing.
 */
#include "halvern/bridge/sftp_transfers.h"

#include <utility>
#include <vector>

namespace halvern::bridge {

namespace {

constexpr Duration kSftpProgressInterval = std::chrono::milliseconds(100);

}  // namespace

void SftpTransfers::queueLocked() {
  std::vector<SftpTransferSnapshot> list;
  for (const auto& kv : transfers_) list.push_back(kv.second.snap);
  services_.QueueTransfers(std::move(list));
}

Error SftpTransfers::Begin(const std::string& id, const std::string& op) {
  if (id.empty()) return Error::New("transferId is required");
  {
    MutexLock l(mu_);
    if (transfers_.contains(id)) return Error::New("transferId already active");
    // A total of -1 stands until SetTotal is called.
    transfers_[id] = Transfer{.snap = {.id = id, .op = op, .bytes = 0, .total = -1},
                              .last_emit = services_.Clock()->Now()};
    queueLocked();
  }
  services_.DeliverQueued();
  return Error();
}

void SftpTransfers::SetTotal(const std::string& id, int64_t total) {
  {
    MutexLock l(mu_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    it->second.snap.total = total;
    it->second.last_emit = services_.Clock()->Now();
    queueLocked();
  }
  services_.DeliverQueued();
}

void SftpTransfers::AddBytes(const std::string& id, int64_t n, bool force) {
  {
    MutexLock l(mu_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    it->second.snap.bytes += n;
    const Time now = services_.Clock()->Now();
    // Held-back bytes are still counted. After an emit at 0 ms, calls at 40 ms and 100 ms queue
    // one document, at 100 ms, with both amounts in it.
    if (!force && now.Sub(it->second.last_emit) < kSftpProgressInterval) return;
    it->second.last_emit = now;
    queueLocked();
  }
  services_.DeliverQueued();
}

void SftpTransfers::End(const std::string& id) {
  {
    MutexLock l(mu_);
    // Erased before queueing, so the last document no longer lists the transfer.
    if (transfers_.erase(id) == 0) return;
    queueLocked();
  }
  services_.DeliverQueued();
}

bool SftpTransfers::IsCancelled(const std::string& id) {
  MutexLock l(mu_);
  auto it = transfers_.find(id);
  return it != transfers_.end() && it->second.cancelled;
}

std::string SftpTransfers::Cancel(const std::string& id) {
  MutexLock l(mu_);
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return R"({"ok":false,"error":"transfer is not active"})";
  // Only sets the mark; the id stays active, and Begin refuses it, until End.
  it->second.cancelled = true;
  return R"({"ok":true,"cancelled":true})";
}

}  // namespace halvern::bridge
