// Desk drag-out: the host names the files being dragged out of its desktop
// (its app's DeskDragExtractor, on a task of its own); the viewer asks for
// them, fetches them over the host's remote files server into a staging
// folder, and hands them to a local drag or saves them into its own
// receive folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_file.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_video_host.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "halvern/bridge/mesh_fs.h"
#include "net/netio/mkdir_all.h"
#include "platform/sftp/client.h"
#include "platform/sftp/path.h"
#include "qvtime/clock.h"
#include "types/wire/json.h"
#include "version/version.h"

namespace halvern::bridge {

namespace {

// Extractions running at once over all sessions; a viewer that asks faster
// than the host's app answers is refused.
constexpr int kDeskDragOutMaxInflight = 4;
std::atomic<int> deskDragOutInflight{0};

// ---- host ----

void replyDragFiles(const deskVideoEnv& env, DeskCtlWriter& ctl, uint32_t session, const deskCtlDragFiles& reply) {
  if (Error err = ctl.WriteJSON(reply)) env.logf("deskstream: session %d: dragfiles reply: %v", session, err);
}

deskCtlDragFiles DeskExtractedFiles(DeskDragExtractor& ex, int64_t id) {
  deskCtlDragFiles reply{.id = id};
  Result<std::string> got = ex.ExtractDragFiles();
  if (!got.ok()) {
    reply.error = got.error().Message();
    return reply;
  }
  if (Error err = wire::Unmarshal(*got, &reply.paths)) {
    reply.paths.clear();
    reply.error = "extractor returned invalid JSON: " + err.Message();
    return reply;
  }
  reply.ok = true;
  return reply;
}

// ---- viewer: fetching ----

// Plans a host item: its files with their paths below the item's root.
Error WalkDeskRecvFolder(const Context& ctx, sftp::Client& c, const std::string& root, const std::string& dir,
                     deskSendPlan& plan) {
  if (Error err = ctx.Err()) return err;
  Result<std::vector<sftp::NameEntry>> entries = c.ReadDir(dir);
  if (!entries.ok()) {
    if (Error err = ctx.Err()) return err;
    return Errorf("read folder %s: %w", deskBaseName(dir), entries.error());
  }
  std::sort(entries->begin(), entries->end(),
            [](const sftp::NameEntry& a, const sftp::NameEntry& b) { return a.name < b.name; });
  std::string prefix = root;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  const std::string parent = dir.ends_with('/') ? dir : dir + "/";
  for (const sftp::NameEntry& e : *entries) {
    if (e.name == "." || e.name == "..") continue;
    const std::string child = parent + e.name;
    if (e.attrs.IsDir()) {
      HV_RETURN_IF_ERROR(WalkDeskRecvFolder(ctx, c, root, child, plan));
    } else if (e.attrs.IsRegular() && child.starts_with(prefix) && child.size() > prefix.size()) {
      plan.files.push_back({child, child.substr(prefix.size())});
      plan.totalBytes += static_cast<int64_t>(e.attrs.size);
    } else {
      plan.skipped++;
    }
  }
  return Error();
}

Result<deskSendPlan> deskPlanRecv(const Context& ctx, sftp::Client& c, const std::string& hostPath) {
  const std::string path = NormalizeSFTPPath(hostPath);
  const std::string base = deskBaseName(path);
  Result<sftp::Attrs> st = c.Lstat(path);
  if (!st.ok()) return Errorf("stat %s: %w", base, st.error());
  deskSendPlan plan;
  if (st->IsRegular()) {
    plan.files.push_back({path, ""});
    plan.totalBytes = static_cast<int64_t>(st->size);
    return plan;
  }
  if (!st->IsDir()) return Errorf("%s: only files and folders can be dragged", base);
  plan.isDir = true;
  HV_RETURN_IF_ERROR(WalkDeskRecvFolder(ctx, c, path, path, plan));
  return plan;
}

Error deskDownloadOneFile(deskViewerSession& s, const Context& ctx, sftp::Client& c, const std::string& hostPath,
                          const std::string& local, const std::string& id) {
  Result<std::unique_ptr<sftp::File>> f = c.Open(hostPath);
  if (!f.ok()) return Errorf("open %s: %w", deskBaseName(hostPath), f.error());
  if (Error err = netio::MkdirAll(sftp::DirName(local), 0755)) return Errorf("create folder: %w", err);
  const std::string part = local + ".part";
  const std::string base = deskBaseName(local);
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("create %s: %w", base, deskErrnoText(errno));
  Result<uint64_t> copied = (*f)->CopyTo([&](sftp::ByteView data) -> Error {
    if (Error err = ctx.Err()) return err;
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return deskErrnoText(errno);
      data = data.subspan(static_cast<size_t>(n));
      s.files.addXferBytes(id, n);
    }
    return Error();
  });
  (void)(*f)->Close();
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (!copied.ok()) {
    ::unlink(part.c_str());
    if (Error err = ctx.Err()) return err;
    return Errorf("write %s: %w", base, copied.error());
  }
  if (closed != 0) {
    ::unlink(part.c_str());
    return Errorf("flush %s: %w", base, deskErrnoText(closed));
  }
  if (::rename(part.c_str(), local.c_str()) != 0) {
    const int e = errno;
    ::unlink(part.c_str());
    return Errorf("finalize %s: %w", base, deskErrnoText(e));
  }
  s.files.fileDoneOne(id);
  return Error();
}

bool DeskLocalTaken(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Fetches one item into the batch folder; the staged path once complete.
std::optional<std::string> deskRecvOneItem(deskViewerSession& s, const Context& batch, MeshFSLink& link,
                                           const std::string& batchDir, const std::string& id,
                                           const std::string& hostPath) {
  const std::pair<Context, CancelFunc> item = WithCancel(batch);
  const Context& ctx = item.first;
  s.files.storeXferCancel(id, item.second);
  const deskCancelAtExit atExit{item.second};
  sftp::Client& c = *link.sftp;
  const auto fail = [&](const std::string& msg) -> std::optional<std::string> {
    if (!ctx.IsDone()) s.files.failXfer(id, msg, s.env.now());
    return std::nullopt;
  };

  Result<deskSendPlan> plan = deskPlanRecv(ctx, c, hostPath);
  if (!plan.ok()) return fail(plan.error().Message());
  if (!s.files.markXferRunning(id, *plan, s.env.now())) return std::nullopt;
  const std::string name = s.files.name(id);
  // Never the Windows rules here: the name lands on this machine.
  const std::optional<std::string> clean = sanitizeDeskRelPath(deskBaseName(NormalizeSFTPPath(hostPath)), version::OS());
  if (!clean || clean->find('/') != std::string::npos) return fail("unsafe item name: " + name);
  // Two items of one batch with the same name each get their own.
  const std::string staged =
      batchDir + "/" +
      deskUniqueName(*clean, plan->isDir, [&](const std::string& n) { return DeskLocalTaken(batchDir + "/" + n); },
                     Time::Now());

  if (!plan->isDir) {
    if (plan->files.size() != 1) return fail(Sprintf("internal: recv plan has %d entries", plan->files.size()));
    if (Error err = deskDownloadOneFile(s, ctx, c, plan->files[0].src, staged, id)) return fail(err.Message());
    return staged;
  }
  if (::mkdir(staged.c_str(), 0755) != 0) return fail("create folder: " + std::string(std::strerror(errno)));
  for (const deskSendFile& f : plan->files) {
    if (ctx.IsDone()) return std::nullopt;
    const std::optional<std::string> rel = sanitizeDeskRelPath(f.rel, version::OS());
    if (!rel) {
      s.env.logf("desk drag-out: skipping unsafe path %q in %s", f.rel, name);
      s.files.bumpSkipped(id);
      continue;
    }
    const std::string local = staged + "/" + *rel;
    if (Error err = netio::MkdirAll(sftp::DirName(local), 0755)) return fail("create folder: " + err.Message());
    if (Error err = deskDownloadOneFile(s, ctx, c, f.src, local, id)) return fail(err.Message());
  }
  return staged;
}

void deskRemoveStagingWithRetry(const deskVideoEnv& env, const std::string& dir) {
  for (int attempt = 1;; attempt++) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ec) return;
    if (attempt == 3) {
      env.logf("desk drag-out: remove staging %s: %v", dir, ec.message());
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

struct deskStaged {
  std::string id;
  std::string path;
};

void deskAutoSaveDragOut(deskViewerSession& s, const std::vector<deskStaged>& staged) {
  Result<std::string> dir = DeskFileRecvInbox();
  Error err = dir.ok() ? netio::MkdirAll(*dir, 0755) : dir.error();
  for (const deskStaged& st : staged) {
    if (err) {
      s.files.failXfer(st.id, "auto-save: " + err.Message(), s.env.now());
      continue;
    }
    const std::string status = s.files.status(st.id);
    if (status != "running" && status != "drag") continue;
    struct stat info;
    const bool isDir = ::lstat(st.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    Result<std::string> saved = deskMoveToFreeName(st.path, *dir, isDir);
    if (!saved.ok()) {
      s.files.failXfer(st.id, "auto-save: " + saved.error().Message(), s.env.now());
    } else {
      s.files.finishXferLanded(st.id, "saved", *dir, s.env.now());
    }
  }
}

void deskLandDragOut(deskViewerSession& s, const std::vector<deskStaged>& staged, const std::string& batchDir) {
  if (!staged.empty()) {
    if (std::shared_ptr<DeskLocalDrag> drag = DeskServices::Of(s.bridge).LocalDrag()) {
      nlohmann::json paths = nlohmann::json::array();
      std::vector<deskStaged> dragged;
      for (const deskStaged& st : staged) {
        if (!s.files.markXferLocalDrag(st.id)) continue;
        paths.push_back(st.path);
        dragged.push_back(st);
      }
      if (!dragged.empty()) {
        if (drag->LocalDragFiles(paths.dump()) == 0) {
          for (const deskStaged& st : dragged) s.files.finishXferLanded(st.id, "dragged", "", s.env.now());
          // The drop target may still be copying: the sweep removes the
          // folder once it is a day old.
          return;
        }
        deskAutoSaveDragOut(s, dragged);
      }
    } else {
      deskAutoSaveDragOut(s, staged);
    }
  }
  deskRemoveStagingWithRetry(s.env, batchDir);
}

void deskRecvFileBatch(const std::shared_ptr<deskViewerSession>& s, const Context& batch, const std::string& peer,
                       const std::string& root, const deskBatchIDs& ids, const std::vector<std::string>& srcs) {
  deskSweepStaleStaging(root, Time::Now());
  std::string dir = root + "/batch-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    const std::string msg = "create staging directory: " + std::string(std::strerror(errno));
    for (const std::string& id : ids) s->files.failXfer(id, msg, s->env.now());
    return;
  }
  std::vector<deskStaged> staged;
  {
    deskBatchLink link(s->bridge, batch, peer);
    for (size_t i = 0; i < ids.size(); i++) {
      const bool more = deskRunBatchItem(*s, batch, link, ids, ids[i], [&](MeshFSLink& l) {
        if (std::optional<std::string> path = deskRecvOneItem(*s, batch, l, dir, ids[i], srcs[i])) {
          staged.push_back({ids[i], *path});
        }
      });
      if (!more) break;
    }
  }
  if (batch.IsDone()) {
    deskRemoveStagingWithRetry(s->env, dir);
    return;
  }
  deskLandDragOut(*s, staged, dir);
}

// Copies a regular file into a new file; a failed copy leaves no file.
Error CopyDeskFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return deskErrnoText(errno);
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return e == EEXIST ? errDeskTargetExists() : deskErrnoText(e);
  }
  Error err;
  char buf[65536];
  while (!err) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = deskErrnoText(errno);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n && !err;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = deskErrnoText(errno);
      off += std::max<ssize_t>(w, 0);
    }
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = deskErrnoText(errno);
  if (err) ::unlink(dst.c_str());
  return err;
}

// Copies folders and regular files, leaving out everything else, into a
// dst that it creates; errDeskTargetExists only when dst itself is taken,
// and a failed copy leaves nothing at dst.
Error copyTree(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return deskErrnoText(errno);
  if (S_ISREG(st.st_mode)) return CopyDeskFile(src, dst);
  if (!S_ISDIR(st.st_mode)) return Error();
  if (::mkdir(dst.c_str(), 0755) != 0) return errno == EEXIST ? errDeskTargetExists() : deskErrnoText(errno);
  Error err;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(src, ec), end; !ec && !err && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    err = copyTree(src + "/" + name, dst + "/" + name);
    if (Is(err, errDeskTargetExists())) err = Errorf("%s: file exists", name);
  }
  if (!err && ec) err = Error::New(ec.message());
  if (err) {
    std::error_code rm;
    std::filesystem::remove_all(dst, rm);
  }
  return err;
}

}  // namespace

// ---- host ----

bool deskDragOutEnabled(Bridge& b) { return DeskServices::Of(b).DragExtractor() != nullptr; }

void handleDeskDragOut(deskSession& s, std::string_view line) {
  std::shared_ptr<deskStreamHost> h;
  Bridge* b = deskBridgeOf(s, &h);
  const deskVideoEnv env = deskEnvOf(b);
  deskCtlDragOut req;
  if (Error err = wire::Unmarshal(line, &req)) {
    env.logf("deskstream: session %d: malformed dragout: %v", s.id, err);
    return;
  }
  std::shared_ptr<DeskDragExtractor> ex = b ? DeskServices::Of(*b).DragExtractor() : nullptr;
  if (!ex) return replyDragFiles(env, *s.ctl, s.id, {.id = req.id, .ok = false, .error = "unsupported"});
  if (deskDragOutInflight.fetch_add(1) >= kDeskDragOutMaxInflight) {
    deskDragOutInflight--;
    return replyDragFiles(env, *s.ctl, s.id, {.id = req.id, .ok = false, .error = "busy"});
  }
  // The extractor may take its time; the control loop goes on reading.
  Error err = DeskServices::Of(*b).DeskTasks().TryGo("desk-dragout", [env, ex, ctl = s.ctl, session = s.id, id = req.id] {
    const deskCtlDragFiles reply = DeskExtractedFiles(*ex, id);
    deskDragOutInflight--;
    replyDragFiles(env, *ctl, session, reply);
  });
  if (err) {
    deskDragOutInflight--;
    replyDragFiles(env, *s.ctl, s.id, {.id = req.id, .ok = false, .error = err.Message()});
  }
}

// ---- viewer ----

void handleViewerDragFiles(deskViewerSession& s, std::string_view line) {
  deskCtlDragFiles msg;
  if (wire::Unmarshal(line, &msg)) {
    s.env.logf("deskstream: viewer %d: malformed dragfiles", s.id);
    return;
  }
  s.files.resolveDragOutAck(std::move(msg));
}

std::string Bridge::DeskDragOut(int32_t session) {
  std::shared_ptr<deskViewerSession> s = DeskViewerBridge::Get(*this, static_cast<uint32_t>(session));
  if (!s) return deskViewerFail(*this, "session not found");
  if (!s->dragOut) return deskViewerFail(*this, "host does not support drag-out");
  const int64_t id = s->files.nextDragOutID();
  Chan<deskCtlDragFiles> waiter = s->files.addDragOutWaiter(id);
  // A close that ran meanwhile did not see this waiter.
  if (s->isDone()) s->files.failAllDragOutAcks("session closed");
  if (Error err = s->writeJSON(deskCtlDragOut{.id = id})) {
    s->files.removeDragOutWaiter(id);
    return deskViewerFail(*this, err.Message());
  }
  qvtime::Timer t = s->env.clock->NewTimer(kDeskDragOutAckTimeout);
  deskCtlDragFiles got;
  if (Select(Recv(waiter, &got), Recv(t.C)) == 1) {
    s->files.removeDragOutWaiter(id);
    return deskViewerFail(*this, "timeout waiting for host drag-out");
  }
  t.ctl->Stop();
  nlohmann::ordered_json reply{{"ok", got.ok}, {"paths", nullptr}};
  if (!got.paths.empty()) reply["paths"] = got.paths;
  if (!got.error.empty()) reply["error"] = got.error;
  return reply.dump();
}

std::string Bridge::DeskDragStage(int32_t session, const std::string& paths_json) {
  std::shared_ptr<deskViewerSession> s = DeskViewerBridge::Get(*this, static_cast<uint32_t>(session));
  if (!s) return deskViewerFail(*this, "session not found");
  if (!s->dragOut) return deskViewerFail(*this, "host does not support drag-out");
  Result<std::vector<std::string>> paths = deskDecodePaths(paths_json);
  if (!paths.ok()) return deskViewerFail(*this, paths.error().Message());
  if (paths->empty()) return deskViewerFail(*this, "no files to stage");
  Result<std::string> root = deskDragStageRoot();
  if (!root.ok()) return deskViewerFail(*this, "staging directory: " + root.error().Message());

  std::vector<std::string> names;
  for (const std::string& p : *paths) {
    const std::string_view path = ascii::TrimRight(p, "/\\");
    const size_t cut = path.find_last_of("/\\");
    names.emplace_back(cut == std::string_view::npos ? path : path.substr(cut + 1));
  }
  const std::pair<Context, CancelFunc> run = WithCancel(Background());
  const Context ctx = run.first;
  const deskViewerFiles::Batch batch = s->files.newBatch("d", "down", *paths, names, run.second);
  if (s->isDone()) cancelAllDeskTransfers(*s);
  const std::string peer = s->peerName;
  Error err = DeskServices::Of(*this).DeskTasks().TryGo(
      "desk-dragout-fetch", [s, ctx, batch, peer, root = *root, srcs = *paths] {
        deskRecvFileBatch(s, ctx, peer, root, batch.ids, srcs);
        s->files.endBatch(batch.id);
      });
  if (err) {
    for (const std::string& id : batch.ids) s->files.failXfer(id, "start transfer: " + err.Message(), s->env.now());
    s->files.endBatch(batch.id);
    return deskViewerFail(*this, "start transfer: " + err.Message());
  }
  return nlohmann::ordered_json{{"ok", true}, {"batchId", batch.id}, {"ids", batch.ids}}.dump();
}

// ---- local folders ----

Result<std::string> deskDragStageRoot() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/.cache";
  } else if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    base = tmp;
  } else {
    base = "/tmp";
  }
  std::string root = base + "/Velmora/dragout";
  HV_RETURN_IF_ERROR(netio::MkdirAll(root, 0755));
  return root;
}

void deskSweepStaleStaging(const std::string& root, Time now) {
  const int64_t cutoff = now.Add(-std::chrono::hours(24)).Unix();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_mtim.tv_sec > cutoff) continue;
    std::error_code rm;
    std::filesystem::remove_all(it->path(), rm);
  }
}

const Error& errDeskTargetExists() {
  static const Error& e = *new Error(Error::New("target exists"));
  return e;
}

Error moveTree(const std::string& src, const std::string& dst) {
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return Error();
  const int e = errno;
  if (e == ENOENT) return Errorf("rename %s: %w", deskBaseName(src), deskErrnoText(e));
  if (e == EEXIST) return errDeskTargetExists();
  const Error renameErr = deskErrnoText(e);
  if (Error err = copyTree(src, dst)) {
    if (Is(err, errDeskTargetExists())) return err;
    return Errorf("move %s: %w (copy: %v)", deskBaseName(src), renameErr, err);
  }
  std::error_code rm;
  std::filesystem::remove_all(src, rm);
  return rm ? Error::New(rm.message()) : Error();
}

Result<std::string> deskMoveToFreeName(const std::string& src, const std::string& dir, bool isDir) {
  const std::string base = deskBaseName(src);
  // Each try takes the then free name; one taken meanwhile is never replaced.
  for (int tries = 0; tries < 100; tries++) {
    const std::string target =
        dir + "/" +
        deskUniqueName(base, isDir, [&](const std::string& n) { return DeskLocalTaken(dir + "/" + n); }, Time::Now());
    Error err = moveTree(src, target);
    if (!err) return target;
    if (!Is(err, errDeskTargetExists())) return err;
  }
  return Errorf("move %s: no free name", base);
}

}  // namespace halvern::bridge
