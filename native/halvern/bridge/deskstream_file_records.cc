// The transfer records of a viewer session and its drag-out waiters. Every
// change to a record goes through one of these helpers under fileMu; a
// final record never changes again. Cancel functions run after the lock is
// released.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/deskstream_file.h"
#include "types/wire/record.h"

namespace halvern::bridge {

// Transfer records sit in one map by id and each batch's cancel function in another. newBatch
// fills both, the per-item helpers move a record from queued towards a final status, and pollJSON
// shows the records and prunes old final ones. Helpers take an id and look the record up again
// under the lock, so a record that was pruned or has ended in the meantime turns the call into a
// no-op. Drag-out waiters are one-slot channels keyed by request id under their own mutex, and an
// answer goes only to a waiter just taken out of that map.
constexpr auto kDeskCtlDragOutFields = wire::Fields(HV_WIRE_FIELD(deskCtlDragOut, t), HV_WIRE_FIELD(deskCtlDragOut, id));
HV_WIRE_DEFINE(deskCtlDragOut, kDeskCtlDragOutFields)

constexpr auto kDeskCtlDragFilesFields =
    wire::Fields(HV_WIRE_FIELD(deskCtlDragFiles, t), HV_WIRE_FIELD(deskCtlDragFiles, id),
                 HV_WIRE_FIELD(deskCtlDragFiles, ok), HV_WIRE_FIELD(deskCtlDragFiles, paths, wire::kOmitEmpty),
                 HV_WIRE_FIELD(deskCtlDragFiles, error, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskCtlDragFiles, kDeskCtlDragFilesFields)

namespace {

// The caller holds fileMu and has checked that the record may still end. The cancel function is
// dropped here without being run, so whoever needs to run it must move it out first.
void FinishDeskXfer(deskFileTransfer& x, std::string status, Time now) {
  x.status = std::move(status);
  x.finishedAt = now;
  x.cancel = nullptr;
}

}  // namespace

deskFileTransfer* deskViewerFiles::findLocked(const std::string& id) {
  auto it = fileXfers.find(id);
  return it == fileXfers.end() ? nullptr : &it->second;
}

// Needs at least one name per path, matched by index. Batches and items draw on the same counter:
// on a fresh session, prefix "b" with two paths gives batch "b1" and items "t2" and "t3".
deskViewerFiles::Batch deskViewerFiles::newBatch(std::string_view prefix, std::string_view dir,
                                                 const std::vector<std::string>& paths,
                                                 const std::vector<std::string>& names, CancelFunc cancel) {
  MutexLock l(fileMu);
  Batch b{.id = Sprintf("%s%d", prefix, ++fileSeq), .ids = {}};
  for (size_t i = 0; i < paths.size(); i++) {
    const int64_t seq = ++fileSeq;
    deskFileTransfer x;
    x.id = Sprintf("t%d", seq);
    x.seq = seq;
    x.name = names[i];
    x.src = paths[i];
    x.dir = std::string(dir);
    x.status = "queued";
    b.ids.push_back(x.id);
    // The map's key is copied from x.id before the record is moved, because a pair initialises its
    // first member before its second.
    fileXfers.emplace(x.id, std::move(x));
  }
  fileBatches[b.id] = std::move(cancel);
  return b;
}

// Taking the entry out under the lock decides who runs the cancel: after cancelAll has emptied the
// map, this finds nothing and does not run it a second time.
void deskViewerFiles::endBatch(const std::string& batch) {
  CancelFunc cancel;
  {
    MutexLock l(fileMu);
    auto it = fileBatches.find(batch);
    if (it == fileBatches.end()) return;
    cancel = std::move(it->second);
    fileBatches.erase(it);
  }
  if (cancel) cancel();
}

// If the record has already ended, the function is dropped without being run.
void deskViewerFiles::storeXferCancel(const std::string& id, CancelFunc cancel) {
  MutexLock l(fileMu);
  if (deskFileTransfer* x = findLocked(id); x && !x->final()) x->cancel = std::move(cancel);
}

// An ended record stays as it was reported: the copy that a cancel stops
// may still count the bytes it had in flight.
void deskViewerFiles::addXferBytes(const std::string& id, int64_t n) {
  MutexLock l(fileMu);
  if (deskFileTransfer* x = findLocked(id); x && !x->final()) x->sentBytes += n;
}

void deskViewerFiles::bumpSkipped(const std::string& id) {
  MutexLock l(fileMu);
  if (deskFileTransfer* x = findLocked(id); x && !x->final()) x->skipped++;
}

void deskViewerFiles::fileDoneOne(const std::string& id) {
  MutexLock l(fileMu);
  if (deskFileTransfer* x = findLocked(id); x && !x->final()) x->filesDone++;
}

// The first final status wins: when a canceled copy then reports its error, the record stays
// "canceled" and gets no error text.
void deskViewerFiles::failXfer(const std::string& id, const std::string& msg, Time now) {
  MutexLock l(fileMu);
  deskFileTransfer* x = findLocked(id);
  if (!x || x->final()) return;
  x->errMsg = msg;
  FinishDeskXfer(*x, "failed", now);
}

// False tells the caller that the item ended before it could start, for instance by a cancel while
// it was being planned. filesTotal counts just the planned files; skipped entries are kept apart.
bool deskViewerFiles::markXferRunning(const std::string& id, const deskSendPlan& plan, Time now) {
  MutexLock l(fileMu);
  deskFileTransfer* x = findLocked(id);
  if (!x || x->final()) return false;
  x->isDir = plan.isDir;
  x->filesTotal = static_cast<int64_t>(plan.files.size());
  x->totalBytes = plan.totalBytes;
  x->skipped = plan.skipped;
  x->status = "running";
  x->startedAt = now;
  return true;
}

void deskViewerFiles::finishXferUnlessCanceled(const std::string& id, Time now) {
  MutexLock l(fileMu);
  deskFileTransfer* x = findLocked(id);
  // A record in "drag" is left alone here; it becomes "done" through finishXferLanded, which also
  // notes where the item landed.
  if (x && (x->status == "queued" || x->status == "running")) FinishDeskXfer(*x, "done", now);
}

// From here on cancel() ignores the item, while cancelAll still ends it.
bool deskViewerFiles::markXferLocalDrag(const std::string& id) {
  MutexLock l(fileMu);
  deskFileTransfer* x = findLocked(id);
  if (!x || x->status != "running") return false;
  x->status = "drag";
  return true;
}

void deskViewerFiles::finishXferLanded(const std::string& id, const std::string& landed, const std::string& saveDir,
                                       Time now) {
  MutexLock l(fileMu);
  deskFileTransfer* x = findLocked(id);
  if (!x || (x->status != "queued" && x->status != "running" && x->status != "drag")) return;
  x->landed = landed;
  x->saveDir = saveDir;
  FinishDeskXfer(*x, "done", now);
}

std::string deskViewerFiles::status(const std::string& id) {
  MutexLock l(fileMu);
  const deskFileTransfer* x = findLocked(id);
  return x ? x->status : "";
}

std::string deskViewerFiles::name(const std::string& id) {
  MutexLock l(fileMu);
  const deskFileTransfer* x = findLocked(id);
  return x ? x->name : "";
}

std::string deskViewerFiles::pollJSON(Time now) {
  MutexLock l(fileMu);
  std::vector<deskFileTransfer*> all;
  for (auto& kv : fileXfers) all.push_back(&kv.second);
  // The map orders ids as text, which puts "t10" before "t2", so request order has to come from
  // seq.
  std::sort(all.begin(), all.end(), [](const deskFileTransfer* a, const deskFileTransfer* b) { return a->seq < b->seq; });
  std::string out = "[";
  std::vector<deskFileTransfer*> finals;
  for (deskFileTransfer* x : all) {
    // Each poll is also a speed sample, so the rate shown depends on how often this is called.
    if (x->status == "running") deskUpdateXferSpeedLocked(*x, now);
    if (out.size() > 1) out += ',';
    deskFileTransfer shown = *x;
    if (shown.dir.empty()) shown.dir = "up";
    out += deskFileTransferJSON(shown);
    if (x->final()) finals.push_back(x);
  }
  out += ']';
  // Pruning comes after the output is built, so a final record is shown at least once before it
  // goes. With 53 of them the loop takes indexes 0 to 2, the earliest finished.
  if (finals.size() > kDeskXferKeepFinal) {
    sortXfersByFinished(finals);
    std::vector<std::string> drop;
    for (size_t i = 0; i + kDeskXferKeepFinal < finals.size(); i++) drop.push_back(finals[i]->id);
    for (const std::string& id : drop) fileXfers.erase(id);
  }
  return out;
}

void deskViewerFiles::cancel(const std::string& id, Time now) {
  CancelFunc run;
  {
    MutexLock l(fileMu);
    deskFileTransfer* x = findLocked(id);
    if (!x || (x->status != "queued" && x->status != "running")) return;
    // Moved out before FinishDeskXfer clears it. As the status is final before the function runs,
    // whatever the stopped copy still reports is ignored.
    run = std::move(x->cancel);
    FinishDeskXfer(*x, "canceled", now);
  }
  if (run) run();
}

void deskViewerFiles::cancelAll(Time now) {
  std::map<std::string, CancelFunc> batches;
  std::vector<CancelFunc> items;
  {
    MutexLock l(fileMu);
    // Emptying the map here makes a later endBatch for these batches a no-op.
    batches.swap(fileBatches);
    // Items that have started are canceled; the batch fails the queued
    // ones with "session closed" as it reaches them.
    for (auto& kv : fileXfers) {
      if (kv.second.status != "running" && kv.second.status != "drag") continue;
      if (kv.second.cancel) items.push_back(std::move(kv.second.cancel));
      FinishDeskXfer(kv.second, "canceled", now);
    }
  }
  for (auto& kv : batches) {
    if (kv.second) kv.second();
  }
  for (CancelFunc& c : items) c();
}

// Register before sending the request, since an answer without a waiter is dropped. The one slot
// lets the answer be stored even when nobody is receiving yet.
Chan<deskCtlDragFiles> deskViewerFiles::addDragOutWaiter(int64_t id) {
  Chan<deskCtlDragFiles> waiter(1);
  MutexLock l(dragOutMu);
  dragOutAck[id] = waiter;
  return waiter;
}

void deskViewerFiles::removeDragOutWaiter(int64_t id) {
  MutexLock l(dragOutMu);
  dragOutAck.erase(id);
}

void deskViewerFiles::resolveDragOutAck(deskCtlDragFiles msg) {
  Chan<deskCtlDragFiles> waiter;
  {
    MutexLock l(dragOutMu);
    auto it = dragOutAck.find(msg.id);
    if (it == dragOutAck.end()) return;
    waiter = it->second;
    // Erased before the answer is sent, so a second answer with the same id finds no waiter.
    dragOutAck.erase(it);
  }
  (void)waiter.TrySend(std::move(msg));
}

void deskViewerFiles::failAllDragOutAcks(const std::string& error) {
  std::map<int64_t, Chan<deskCtlDragFiles>> waiters;
  {
    MutexLock l(dragOutMu);
    waiters.swap(dragOutAck);
  }
  for (auto& kv : waiters) (void)kv.second.TrySend(deskCtlDragFiles{.id = kv.first, .ok = false, .error = error});
}

}  // namespace halvern::bridge
