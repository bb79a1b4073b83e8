// Desk file send: a viewer uploads local files and folders into the
// receive folder of the host it views, over the host's remote files server
// (which grants the viewer's device write access there for the session).
// One task per batch, each with its own connection; items run in order.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_file.h"
#include "halvern/bridge/deskstream_services.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "halvern/bridge/mesh_fs.h"
#include "platform/sftp/path.h"
#include "platform/sftp/wire.h"
#include "types/wire/json.h"

namespace halvern::bridge {

namespace {

// Uploads run as one background task per batch, started by DeskFileSend, which registers the items
// and returns their ids at once. The task walks the items in order over one deskBatchLink, dialed
// when the first item needs it, and each file is written under a ".part" name and then renamed.
// Progress, failures and cancels all go through the session's files records, which the app polls.
// Cancelling the batch context closes the link, so a blocked copy ends too.
constexpr Duration kDeskFileDialLimit = std::chrono::seconds(20);
// The same limit as above in milliseconds, 20 x 1000, for the call that takes a number; change
// both together.
constexpr int32_t kDeskFileDialLimitMs = 20'000;

// Closes a descriptor at the end of the scope.
struct DeskFdHolder {
  int fd;
  ~DeskFdHolder() {
    if (fd >= 0) ::close(fd);
  }
};

bool DeskRemoteTaken(sftp::Client& c, const std::string& name) { return c.Lstat(name).ok(); }

// A name is taken while another upload writes its ".part" too, so that two
// sends of one name at once land under two names.
std::string deskUniqueRemoteName(sftp::Client& c, const std::string& name, bool isDir, Time now) {
  // For "a.txt", either "a.txt" or "a.txt.part" on the host makes the name taken. A folder has no
  // ".part" of its own, so only its name is checked.
  return deskUniqueName(
      name, isDir, [&](const std::string& n) { return DeskRemoteTaken(c, n) || (!isDir && DeskRemoteTaken(c, n + ".part")); },
      now);
}

// The folder that holds remote must exist already. The final name appears only after a full copy
// and a good close, so a broken upload never shows up under it.
Error deskUploadOneFile(deskViewerSession& s, const Context& ctx, sftp::Client& c, const std::string& src,
                        const std::string& remote, const std::string& id) {
  DeskFdHolder in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Errorf("open %s: %w", deskBaseName(src), Error::New(std::strerror(errno)));
  const std::string part = remote + ".part";
  const std::string base = deskBaseName(remote);
  // Exclusive: a second writer of the same ".part" would mix its bytes in.
  Result<std::unique_ptr<sftp::File>> f =
      c.OpenFile(part, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate | sftp::kOpenExclusive);
  // Nothing is removed here, since an existing ".part" may belong to another upload.
  if (!f.ok()) return Errorf("create %s: %w", base, f.error());
  Result<uint64_t> copied = (*f)->CopyFrom([&](std::span<uint8_t> buf) -> Result<size_t> {
    // Checked before each read, so a cancel takes effect between two blocks of a large file.
    if (Error err = ctx.Err()) return err;
    ssize_t n;
    do {
      n = ::read(in.fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error::New(std::strerror(errno));
    // Counts bytes as they are read locally, before the remote write of this block has finished.
    if (n > 0) s.files.addXferBytes(id, n);
    return static_cast<size_t>(n);
  });
  // Closed before the copy's result is looked at, so the remote handle is released on failure as
  // well and the ".part" is removed only after that.
  Error closed = (*f)->Close();
  if (!copied.ok()) {
    (void)c.Remove(part);
    // A cancel is reported as itself, not as the write error it caused.
    if (Error err = ctx.Err()) return err;
    return Errorf("write %s: %w", base, copied.error());
  }
  if (closed) {
    (void)c.Remove(part);
    return Errorf("flush %s: %w", base, closed);
  }
  // A version 3 rename never replaces: a file that took the name meanwhile stays.
  if (Error err = c.Rename(part, remote)) {
    (void)c.Remove(part);
    return Errorf("finalize %s: %w", base, err);
  }
  s.files.fileDoneOne(id);
  return Error();
}

void deskSendOneItem(deskViewerSession& s, const Context& batch, MeshFSLink& link, const std::string& hostOS,
                     const std::string& id, const std::string& src) {
  const std::pair<Context, CancelFunc> item = WithCancel(batch);
  const Context& ctx = item.first;
  // Stored before the planning, which may take long for a big folder, so that a cancel by id can
  // already reach this item.
  s.files.storeXferCancel(id, item.second);
  const deskCancelAtExit atExit{item.second};
  sftp::Client& c = *link.sftp;

  Result<deskSendPlan> plan = deskPlanSend(src);
  if (!plan.ok()) return s.files.failXfer(id, plan.error().Message(), s.env.now());
  if (!s.files.markXferRunning(id, *plan, s.env.now())) return;
  const std::string name = s.files.name(id);
  const std::optional<std::string> clean = sanitizeDeskRelPath(name, hostOS);
  // The top name must be a single component; a slash would place the item in a subfolder.
  if (!clean || clean->find('/') != std::string::npos) {
    return s.files.failXfer(id, "unsafe item name: " + name, s.env.now());
  }
  const std::string top = deskUniqueRemoteName(c, *clean, plan->isDir, s.env.now());
  // Fails the item unless it was cancelled, when errors are the cancel's.
  const auto fail = [&](const std::string& msg) {
    if (!ctx.IsDone()) s.files.failXfer(id, msg, s.env.now());
  };

  if (!plan->isDir) {
    if (plan->files.size() != 1) return fail(Sprintf("internal: file plan has %d entries", plan->files.size()));
    if (Error err = deskUploadOneFile(s, ctx, c, plan->files[0].src, top, id)) return fail(err.Message());
    return s.files.finishXferUnlessCanceled(id, s.env.now());
  }
  if (Error err = c.MkdirAll(top)) return fail("create folder: " + err.Message());
  // Spares a round trip for each file: with top "T", the files "a/x" and "a/y" create "T/a" once,
  // and a file directly in "T" creates nothing.
  std::set<std::string> made{top};
  for (const deskSendFile& f : plan->files) {
    if (ctx.IsDone()) return;
    const std::optional<std::string> rel = sanitizeDeskRelPath(f.rel, hostOS);
    if (!rel) {
      s.env.logf("desk files: skipping unsafe path %q in %s", f.rel, name);
      // An unsafe path costs only that file; the rest of the folder still goes. A failed upload,
      // in contrast, ends the item, and files already sent stay on the host.
      s.files.bumpSkipped(id);
      continue;
    }
    const std::string remote = top + "/" + *rel;
    const std::string parent = sftp::DirName(remote);
    if (made.insert(parent).second) {
      if (Error err = c.MkdirAll(parent)) return fail("create folder: " + err.Message());
    }
    if (Error err = deskUploadOneFile(s, ctx, c, f.src, remote, id)) return fail(err.Message());
  }
  s.files.finishXferUnlessCanceled(id, s.env.now());
}

// ids and srcs are paired by index, so srcs needs at least as many entries as ids.
void deskSendFileBatch(const std::shared_ptr<deskViewerSession>& s, const Context& batch, const std::string& peer,
                       const std::string& hostOS, const deskBatchIDs& ids, const std::vector<std::string>& srcs) {
  deskBatchLink link(s->bridge, batch, peer);
  for (size_t i = 0; i < ids.size(); i++) {
    const bool more = deskRunBatchItem(*s, batch, link, ids, ids[i], [&](MeshFSLink& l) {
      deskSendOneItem(*s, batch, l, hostOS, ids[i], srcs[i]);
    });
    if (!more) break;
  }
}

}  // namespace

// ---- shared by sends and fetches ----

Result<std::unique_ptr<MeshFSLink>> deskDialRemoteFiles(DeskServices& d, const Context& ctx, const std::string& peer) {
  auto [dctx, cancel] = WithTimeout(ctx, kDeskFileDialLimit);
  Result<std::unique_ptr<MeshFSLink>> link =
      d.RemoteFiles(dctx, peer, kDeskFileDialLimitMs);
  // Ends the dial's own context at once, on success and failure alike, instead of leaving its
  // timer to run out.
  cancel();
  return link;
}

deskBatchLink::deskBatchLink(Bridge& b, Context ctx, std::string peer)
    : b_(b), ctx_(std::move(ctx)), peer_(std::move(peer)) {}

deskBatchLink::~deskBatchLink() { close(); }

// Dials on the first call and keeps the outcome, good or bad: later items reuse the link, or get
// the first error without another 20 second wait.
Result<MeshFSLink*> deskBatchLink::get() {
  if (link_) return link_.get();
  if (err_) return err_;
  Result<std::unique_ptr<MeshFSLink>> l = deskDialRemoteFiles(b_, ctx_, peer_);
  if (!l.ok()) {
    err_ = l.error();
    return err_;
  }
  link_ = std::move(*l);
  // A closed session breaks a running copy at once.
  stopAfter_ = AfterFunc(ctx_, [l = link_] { l->Close(); });
  return link_.get();
}

void deskBatchLink::close() {
  // Unset when no dial succeeded. The callback is detached before the link is closed here.
  if (stopAfter_) (void)stopAfter_();
  if (link_) link_->Close();
}

// Returns whether the caller should go on to the next item; only a failed connection gives false.
bool deskRunBatchItem(deskViewerSession& s, const Context& batch, deskBatchLink& link, const deskBatchIDs& ids,
                      const std::string& id, const std::function<void(MeshFSLink&)>& item) {
  if (batch.IsDone()) {
    s.files.failXfer(id, "session closed", s.env.now());
    // Goes on, so that each remaining item is marked in its turn as well.
    return true;
  }
  // Comes before get(), so a batch whose items were all cancelled early never dials.
  if (s.files.status(id) == "canceled") return true;
  Result<MeshFSLink*> l = link.get();
  if (!l.ok()) {
    const std::string msg =
        batch.IsDone() ? "session closed" : "connect to host file service: " + l.error().Message();
    // Since a good link is kept, a dial can fail only before any item was sent, so the failure
    // applies to the whole batch.
    for (const std::string& other : ids) s.files.failXfer(other, msg, s.env.now());
    return false;
  }
  item(**l);
  // A close that swept the records just before this item started did not
  // see it running, and the item took the close's errors for a cancel.
  if (batch.IsDone()) s.files.failXfer(id, "session closed", s.env.now());
  return true;
}

// The trimmed, non-empty paths of a JSON array of strings.
Result<std::vector<std::string>> deskDecodePaths(const std::string& json) {
  std::vector<std::string> raw;
  if (Error err = wire::Unmarshal(json, &raw)) return Errorf("paths: %s", err.Message());
  std::vector<std::string> out;
  for (const std::string& p : raw) {
    // The array [" /tmp/a ", ""] gives just "/tmp/a"; an empty result is not an error here, and
    // DeskFileSend rejects it.
    const std::string_view t = ascii::TrimSpace(p);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

void cancelAllDeskTransfers(deskViewerSession& s) { s.files.cancelAll(s.env.now()); }

// ---- the app's calls ----

std::string Bridge::DeskFileSend(int32_t session, const std::string& paths_json) {
  std::shared_ptr<deskViewerSession> s = DeskViewerBridge::Get(*this, static_cast<uint32_t>(session));
  if (!s) return deskViewerFail(*this, "session not found");
  if (s->fileRecvDir.empty()) return deskViewerFail(*this, "host does not accept files");
  Result<std::vector<std::string>> paths = deskDecodePaths(paths_json);
  if (!paths.ok()) return deskViewerFail(*this, paths.error().Message());
  if (paths->empty()) return deskViewerFail(*this, "no files to send");

  std::vector<std::string> names;
  for (const std::string& p : *paths) names.push_back(deskBaseName(p));
  // Not bound to this call, which returns while the task still runs; the batch record gets the
  // cancel function.
  const std::pair<Context, CancelFunc> run = WithCancel(Background());
  const Context ctx = run.first;
  const deskViewerFiles::Batch batch = s->files.newBatch("b", "up", *paths, names, run.second);
  // A close that ran meanwhile did not see this batch.
  if (s->isDone()) cancelAllDeskTransfers(*s);
  const std::string peer = s->peerName, hostOS = s->hostOS;
  // The task captures copies and a shared pointer, so the session outlives the transfer even if it
  // is closed meanwhile.
  Error err = DeskServices::Of(*this).DeskTasks().TryGo(
      "desk-file-send", [s, ctx, batch, peer, hostOS, srcs = *paths] {
        deskSendFileBatch(s, ctx, peer, hostOS, batch.ids, srcs);
        s->files.endBatch(batch.id);
      });
  if (err) {
    // The task never ran, so its work is done here: each item gets a final state and the batch is
    // ended once.
    for (const std::string& id : batch.ids) s->files.failXfer(id, "start transfer: " + err.Message(), s->env.now());
    s->files.endBatch(batch.id);
    return deskViewerFail(*this, "start transfer: " + err.Message());
  }
  return nlohmann::ordered_json{{"ok", true}, {"batchId", batch.id}, {"ids", batch.ids}}.dump();
}

std::string Bridge::DeskFileTransfersPoll(int32_t session) {
  std::shared_ptr<deskViewerSession> s = DeskViewerBridge::Get(*this, static_cast<uint32_t>(session));
  // An unknown session gives an empty list rather than an error, unlike send and cancel.
  if (!s) return R"({"ok":true,"transfers":[]})";
  return R"({"ok":true,"transfers":)" + s->files.pollJSON(s->env.now()) + "}";
}

std::string Bridge::DeskFileCancel(int32_t session, const std::string& transfer_id) {
  std::shared_ptr<deskViewerSession> s = DeskViewerBridge::Get(*this, static_cast<uint32_t>(session));
  if (!s) return deskViewerFail(*this, "session not found");
  // The outcome is not checked, so the reply is ok whatever transfer_id names.
  s->files.cancel(transfer_id, s->env.now());
  return deskViewerOK();
}

}  // namespace halvern::bridge
