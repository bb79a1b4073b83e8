// File: halvern/bridge/deskstream_file.h
//
// Files between a desk viewer and the host it views, over the host's remote
// files service: the viewer's transfer records (sends "up", drag-out
// fetches "down"), the drag-out request and its answer, and the path and
// name rules that keep every item inside the folder it lands in.
//
// `deskViewerFiles::fileMu` is the only lock around the records; it is never
// held across file or network I/O, nor while a cancel function runs its
// closes (those run on tasks of their own). `dragOutMu` guards only the
// drag-out waiters and is never held while one is answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "types/wire/codec.h"

namespace halvern::bridge {

class Bridge;
class DeskServices;
struct MeshFSLink;
class DeskDragExtractor;
class DeskLocalDrag;
struct deskViewerSession;

// How long a viewer waits for the host to name the files being dragged.
inline constexpr Duration kDeskDragOutAckTimeout = std::chrono::seconds(6);
// Finished records kept for the poll.
inline constexpr size_t kDeskXferKeepFinal = 50;

// One sent or fetched item.
struct deskFileTransfer {
  std::string id;  // "t" and seq
  int64_t seq = 0;
  std::string name;  // the item's base name
  std::string src;   // local path (send) or host path (fetch)
  std::string dir;   // "up" or "down"
  bool isDir = false;
  std::string status;  // queued, running, drag, done, failed, canceled
  std::string landed;  // fetches: "dragged" or "saved"
  std::string saveDir;
  int64_t totalBytes = 0;
  int64_t sentBytes = 0;
  int64_t filesTotal = 0;
  int64_t filesDone = 0;
  int64_t skipped = 0;
  std::string errMsg;
  Time startedAt, finishedAt;
  CancelFunc cancel;  // set only while the item is not final
  int64_t lastPollSent = 0;
  std::optional<Time> lastPollAt;
  int64_t speedBps = 0;

  bool final() const { return status == "done" || status == "failed" || status == "canceled"; }
};

// One file of a plan: where to read it and its path below the item's top
// folder ("" for a single file).
struct deskSendFile {
  std::string src;
  std::string rel;
};

struct deskSendPlan {
  bool isDir = false;
  std::vector<deskSendFile> files;
  int64_t totalBytes = 0;
  int64_t skipped = 0;
};

// "ctl.dragout" (viewer to host) and its answer "ctl.dragfiles".
struct deskCtlDragOut {
  std::string t = "ctl.dragout";
  int64_t id = 0;
};
HV_WIRE_DECLARE(deskCtlDragOut);
struct deskCtlDragFiles {
  std::string t = "ctl.dragfiles";
  int64_t id = 0;
  bool ok = false;
  std::vector<std::string> paths;
  std::string error;
};
HV_WIRE_DECLARE(deskCtlDragFiles);

// A batch's records by id, in request order.
using deskBatchIDs = std::vector<std::string>;

// The file state of one viewer session.
class deskViewerFiles {
 public:
  // Creates a batch ("b" or "d" and the next number) of queued records, one
  // per path, and registers the batch's cancel function.
  struct Batch {
    std::string id;
    deskBatchIDs ids;
  };
  Batch newBatch(std::string_view prefix, std::string_view dir, const std::vector<std::string>& paths,
                 const std::vector<std::string>& names, CancelFunc cancel) HV_EXCLUDES(fileMu);
  void endBatch(const std::string& batch) HV_EXCLUDES(fileMu);

  // The record helpers; each holds fileMu for its whole body.
  void storeXferCancel(const std::string& id, CancelFunc cancel) HV_EXCLUDES(fileMu);
  void addXferBytes(const std::string& id, int64_t n) HV_EXCLUDES(fileMu);
  void bumpSkipped(const std::string& id) HV_EXCLUDES(fileMu);
  void fileDoneOne(const std::string& id) HV_EXCLUDES(fileMu);
  void failXfer(const std::string& id, const std::string& msg, Time now) HV_EXCLUDES(fileMu);
  bool markXferRunning(const std::string& id, const deskSendPlan& plan, Time now) HV_EXCLUDES(fileMu);
  void finishXferUnlessCanceled(const std::string& id, Time now) HV_EXCLUDES(fileMu);
  bool markXferLocalDrag(const std::string& id) HV_EXCLUDES(fileMu);
  void finishXferLanded(const std::string& id, const std::string& landed, const std::string& saveDir, Time now)
      HV_EXCLUDES(fileMu);
  // The record's status ("" for an unknown id) and its name.
  std::string status(const std::string& id) HV_EXCLUDES(fileMu);
  std::string name(const std::string& id) HV_EXCLUDES(fileMu);

  // The poll document's transfers array; drops the oldest finished records
  // beyond the retention after building it.
  std::string pollJSON(Time now) HV_EXCLUDES(fileMu);
  // Marks a queued or running record canceled and runs its cancel.
  void cancel(const std::string& id, Time now) HV_EXCLUDES(fileMu);
  // The session's close: every batch is cancelled, every started record
  // canceled.
  void cancelAll(Time now) HV_EXCLUDES(fileMu);

  // Drag-out waiters.
  int64_t nextDragOutID() { return ++nextDragOutID_; }
  Chan<deskCtlDragFiles> addDragOutWaiter(int64_t id) HV_EXCLUDES(dragOutMu);
  void removeDragOutWaiter(int64_t id) HV_EXCLUDES(dragOutMu);
  void resolveDragOutAck(deskCtlDragFiles msg) HV_EXCLUDES(dragOutMu);
  void failAllDragOutAcks(const std::string& error) HV_EXCLUDES(dragOutMu);

 private:
  deskFileTransfer* findLocked(const std::string& id) HV_REQUIRES(fileMu);

  Mutex fileMu;
  std::map<std::string, deskFileTransfer> fileXfers HV_GUARDED_BY(fileMu);
  std::map<std::string, CancelFunc> fileBatches HV_GUARDED_BY(fileMu);
  int64_t fileSeq HV_GUARDED_BY(fileMu) = 0;

  std::atomic<int64_t> nextDragOutID_{0};
  Mutex dragOutMu;
  std::map<int64_t, Chan<deskCtlDragFiles>> dragOutAck HV_GUARDED_BY(dragOutMu);
};

// A connection to the peer's remote files server, within 20 s of ctx.
Result<std::unique_ptr<MeshFSLink>> deskDialRemoteFiles(DeskServices& d, const Context& ctx, const std::string& peer);

// ---- the rules (pure) ----

// A relative path cleaned for the host's platform; none when it would leave
// its folder or names nothing.
std::optional<std::string> sanitizeDeskRelPath(std::string_view path, std::string_view platform);
// One path segment that Windows accepts as a file name.
std::string sanitizeWindowsNameSeg(std::string_view seg);
// The first of name, "stem (1).ext" .. "stem (9999).ext" that `taken` does
// not know, else a number from the time; extensions only for files.
std::string deskUniqueName(std::string_view name, bool isDir, const std::function<bool(const std::string&)>& taken,
                           Time now);
void deskUpdateXferSpeedLocked(deskFileTransfer& x, Time now);
// Records by finishedAt, oldest first, stable.
void sortXfersByFinished(std::vector<deskFileTransfer*>& xs);
std::string deskFileTransferJSON(const deskFileTransfer& x);
// The system's text for an errno value.
Error deskErrnoText(int err);
// The last element of a slash path without its trailing "/".
std::string deskBaseName(std::string_view path);
// Plans a local item without following a final link.
Result<deskSendPlan> deskPlanSend(const std::string& path);

// ---- the viewer's batches (deskstream_file.cc, deskstream_dragout.cc) ----

// The connection of a batch, dialed before the first item that needs it and
// closed at once (from a task of its own) when the batch's context ends.
class deskBatchLink {
 public:
  deskBatchLink(Bridge& b, Context ctx, std::string peer);
  ~deskBatchLink();
  // The link, dialing it first when needed; a dial error stays.
  Result<MeshFSLink*> get();
  void close();

 private:
  Bridge& b_;
  const Context ctx_;
  const std::string peer_;
  std::shared_ptr<MeshFSLink> link_;
  Error err_;
  std::function<bool()> stopAfter_;
};

// Runs a cancel function when the scope ends.
struct deskCancelAtExit {
  const CancelFunc& f;
  ~deskCancelAtExit() {
    if (f) f();
  }
};

// The runs of a batch's items: the common steps of a closed session, of an
// item already canceled and of a failed dial. Returns false when the batch
// ends (the dial failed); `item` runs the item on the link.
bool deskRunBatchItem(deskViewerSession& s, const Context& batch, deskBatchLink& link,
                      const deskBatchIDs& ids, const std::string& id,
                      const std::function<void(MeshFSLink&)>& item);

// The trimmed, non-empty paths of a JSON array of strings.
Result<std::vector<std::string>> deskDecodePaths(const std::string& json);
void cancelAllDeskTransfers(deskViewerSession& s);
// A "ctl.dragfiles" line of the viewer's control loop.
void handleViewerDragFiles(deskViewerSession& s, std::string_view line);

// The local side of drag-out (deskstream_dragout.cc).
// The staging root: $XDG_CACHE_HOME, else ~/.cache, else $TMPDIR, else
// /tmp, then "Velmora/dragout"; created.
Result<std::string> deskDragStageRoot();
// Removes every entry of root modified 24 hours or more before now.
void deskSweepStaleStaging(const std::string& root, Time now);
// Moves src to dst without replacing anything at dst: a rename, else a
// copy that creates every file exclusively. errDeskTargetExists when dst
// is taken.
Error moveTree(const std::string& src, const std::string& dst);
const Error& errDeskTargetExists();
// Moves src into dir under a free name for its base name; the path taken.
Result<std::string> deskMoveToFreeName(const std::string& src, const std::string& dir, bool isDir);

}  // namespace halvern::bridge
