// Resumable host terminals: the registry, each terminal's shell, output
// ring and attachments, and the two requests the session handler hands
// over (attach and terminate).
#include "halvern/bridge/mesh_exec_host.h"

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/mesh_exec.h"
#include "halvern/bridge/mesh_exec_cwd.h"
#include "halvern/bridge/mesh_exec_io.h"
#include "halvern/bridge/mesh_exec_ring.h"
#include "halvern/bridge/mesh_exec_session.h"
#include "halvern/bridge/mesh_exec_shell.h"
#include "platform/pty/process.h"
#include "platform/pty/pty.h"
#include "platform/ssh/session.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::bridge {

namespace {

constexpr Duration kMeshExecStartWait = std::chrono::seconds(15);
// How long an exited terminal stays for a client to collect its end.
constexpr Duration kMeshExecExitedKeep = std::chrono::seconds(900);

struct MeshExecShell {
  std::shared_ptr<pty::Pty> pty;
  std::shared_ptr<pty::Process> cmd;
  MeshExecShellPlan plan;
};

}  // namespace

struct MeshExecHostAttachment {
  uint64_t generation = 0;
  int64_t from = 0;
};

struct MeshExecHostSession : std::enable_shared_from_this<MeshExecHostSession> {
  MeshExecSessionKey key;
  DoneChan ready{0};
  DoneChan done{0};
  DoneChan output_done{0};

  Mutex mu;
  std::shared_ptr<const MeshExecShell> shell HV_GUARDED_BY(mu);
  Error init_err HV_GUARDED_BY(mu);
  bool created HV_GUARDED_BY(mu) = false;
  bool attached HV_GUARDED_BY(mu) = false;
  MeshExecOutputRing ring HV_GUARDED_BY(mu);
  DoneChan changed HV_GUARDED_BY(mu){0};
  std::shared_ptr<MeshExecHostAttachment> attachment HV_GUARDED_BY(mu);
  uint64_t generation HV_GUARDED_BY(mu) = 0;
  bool exited HV_GUARDED_BY(mu) = false;
  int exit_code HV_GUARDED_BY(mu) = 0;
  bool terminated HV_GUARDED_BY(mu) = false;
  // The attachment current when the terminal was ended; older ones had
  // been superseded.
  uint64_t terminated_generation HV_GUARDED_BY(mu) = 0;

  std::once_flag close_once, finalize_once;

  // Closes the terminal once, which ends the output pump's read.
  void CloseTerminal(const std::shared_ptr<pty::Pty>& pty) {
    std::call_once(close_once, [&pty] { (void)pty->Close(); });
  }
  // Marks the shell ended; with `keep` the entry stays kMeshExecExitedKeep for a
  // client to collect the rest.
  void Finalize(const MeshExecEnv& env, int code, bool keep) HV_EXCLUDES(mu);
  void AppendOutput(std::span<const uint8_t> b) HV_EXCLUDES(mu);
  // True while the attachment may change the terminal.
  bool CurrentLocked(const MeshExecHostAttachment& a) const HV_REQUIRES(mu) {
    return a.generation == generation && !exited && !terminated;
  }
  // The shell for a current attachment; none otherwise.
  std::shared_ptr<const MeshExecShell> ShellFor(const MeshExecHostAttachment& a) HV_EXCLUDES(mu) {
    MutexLock l(mu);
    if (!CurrentLocked(a)) return nullptr;
    return shell;
  }
  // The notice an attachment that is no longer served hears; none while it is.
  const char* EndNoticeLocked(const MeshExecHostAttachment& a) const HV_REQUIRES(mu) {
    if (terminated && a.generation == terminated_generation) return "terminated";
    if (terminated || a.generation != generation) return "superseded";
    return nullptr;
  }
  // Wakes the output loops; the caller closes the result once unlocked.
  DoneChan TakeChangedLocked() HV_REQUIRES(mu) { return std::exchange(changed, DoneChan(0)); }
};

void MeshExecHostSession::AppendOutput(std::span<const uint8_t> b) {
  DoneChan old;
  {
    MutexLock l(mu);
    ring.Append(b);
    old = TakeChangedLocked();
  }
  old.Close();
}

void MeshExecHostSession::Finalize(const MeshExecEnv& env, int code, bool keep) {
  std::call_once(finalize_once, [&] {
    DoneChan old;
    {
      MutexLock l(mu);
      exited = true;
      exit_code = code;
      old = TakeChangedLocked();
      done.Close();
    }
    old.Close();
    if (!keep) return;
    std::weak_ptr<MeshExecHosts> hosts = env.hosts;
    const MeshExecSessionKey k = key;
    std::weak_ptr<MeshExecHostSession> self = weak_from_this();
    env.clock->AfterFunc(kMeshExecExitedKeep, [hosts, k, self] {
      std::shared_ptr<MeshExecHosts> h = hosts.lock();
      std::shared_ptr<MeshExecHostSession> entry = self.lock();
      if (h && entry) h->Remove(k, entry.get());
    });
  });
}

Result<std::pair<std::shared_ptr<MeshExecHostSession>, bool>> MeshExecHosts::HostFor(const MeshExecSessionKey& key) {
  MutexLock l(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end()) return std::make_pair(it->second, false);
  const size_t of_owner = static_cast<size_t>(std::count_if(
      sessions_.begin(), sessions_.end(), [&key](const auto& e) { return e.first.owner == key.owner; }));
  if (sessions_.size() >= kMeshExecMaxTerminals || of_owner >= kMeshExecMaxTerminalsPerOwner) {
    return Error::New("too many terminal sessions; end an unused session first");
  }
  auto h = std::make_shared<MeshExecHostSession>();
  h->key = key;
  sessions_[key] = h;
  return std::make_pair(h, true);
}

void MeshExecHosts::Remove(const MeshExecSessionKey& key, const MeshExecHostSession* entry) {
  MutexLock l(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end() && it->second.get() == entry) sessions_.erase(it);
}

bool MeshExecHosts::Holds(const MeshExecSessionKey& key, const MeshExecHostSession* entry) {
  MutexLock l(mu_);
  auto it = sessions_.find(key);
  return it != sessions_.end() && it->second.get() == entry;
}

std::shared_ptr<MeshExecHostSession> MeshExecHosts::Take(const MeshExecSessionKey& key) {
  MutexLock l(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  std::shared_ptr<MeshExecHostSession> h = std::move(it->second);
  sessions_.erase(it);
  return h;
}

size_t MeshExecHosts::Size() {
  MutexLock l(mu_);
  return sessions_.size();
}

namespace {

// Ends a terminal now: its shell is killed, and its attachment's output
// loop tells the client and ends the session. Nothing here writes to that
// session, whose path may have stalled. False when it had ended so already.
bool EndMeshExecTerminal(MeshExecHostSession& h) {
  std::shared_ptr<const MeshExecShell> shell;
  DoneChan wake;
  {
    MutexLock l(h.mu);
    if (h.terminated) return false;
    h.terminated = true;
    h.terminated_generation = h.generation;
    ++h.generation;
    h.attachment = nullptr;
    shell = h.shell;
    wake = h.TakeChangedLocked();
  }
  wake.Close();
  if (shell) {
    h.CloseTerminal(shell->pty);
    (void)shell->cmd->Signal(SIGKILL);
  }
  return true;
}

void PumpMeshExecOutput(const MeshExecEnv& env, const std::shared_ptr<MeshExecHostSession>& h, const MeshExecShell& shell) {
  std::optional<MeshExecCWDObserver> observer;
  if (shell.plan.cwd_key) {
    observer.emplace(env.state_dir(), *shell.plan.cwd_key, shell.plan.command.dir, [log = env.backend_log](const Error& err) {
      log("mesh-exec: save cwd: %v", Sprintf("mesh-exec: save cwd: %v", err));
    });
  }
  PumpMeshExecBytes([&shell](std::span<uint8_t> b) { return shell.pty->Read(b); },
                    [&h, &observer](std::span<const uint8_t> b) {
                      if (observer) observer->Write(b);
                      h->AppendOutput(b);
                      return Error();
                    });
  h->output_done.Close();
}

void WaitForMeshExecShell(const MeshExecEnv& env, const std::shared_ptr<MeshExecHostSession>& h, const MeshExecShell& shell) {
  const Result<pty::ExitStatus> st = shell.cmd->Wait();
  const int code = st.ok() ? st->ExitCode() : 127;
  // A background job may hold the terminal open: the output gets a moment,
  // then the terminal closes under it.
  if (!WaitMeshExecAtMost(env, h->output_done, kMeshExecOutputLinger)) {
    h->CloseTerminal(shell.pty);
    (void)h->output_done.Recv();
  }
  h->CloseTerminal(shell.pty);
  RemoveMeshExecRcDir(shell.plan.rc_dir);
  h->Finalize(env, code, true);
}

Result<MeshExecShell> StartMeshExecShell(const MeshExecEnv& env, const MeshExecShellRequest& req) {
  HV_ASSIGN_OR_RETURN(std::shared_ptr<pty::Pty> term, pty::Pty::Open());
  if (Error err = term->Resize(MeshExecPtyDimension(req.cols), MeshExecPtyDimension(req.rows))) {
    (void)term->Close();
    return Errorf("pty size: %w", err);
  }
  MeshExecShellPlan plan = PlanMeshExecShell(CurrentMeshExecHost(env.state_dir()), req);
  Result<std::shared_ptr<pty::Process>> started = pty::Start(*term, plan.command);
  if (!started.ok()) {
    RemoveMeshExecRcDir(plan.rc_dir);
    (void)term->Close();
    return started.error();
  }
  return MeshExecShell{.pty = term, .cmd = *started, .plan = std::move(plan)};
}

// A start that cannot finish: the entry goes at once, so that the token
// can be used again, and the waiting attach requests fail with err.
void FailMeshExecStart(const MeshExecEnv& env, const std::shared_ptr<MeshExecHostSession>& h, Error err) {
  {
    MutexLock l(h->mu);
    h->init_err = std::move(err);
  }
  h->ready.Close();
  env.hosts->Remove(h->key, h.get());
  h->output_done.Close();
  h->Finalize(env, 127, false);
}

void CreateMeshExecHost(const MeshExecEnv& env, const std::shared_ptr<MeshExecHostSession>& h,
                        const MeshExecShellRequest& req) {
  Result<MeshExecShell> started = StartMeshExecShell(env, req);
  if (!started.ok()) return FailMeshExecStart(env, h, started.error());
  const auto owned = std::make_shared<const MeshExecShell>(std::move(*started));
  const MeshExecShell& shell = *owned;
  {
    MutexLock l(h->mu);
    h->shell = owned;
    h->created = true;
  }
  h->ready.Close();
  // A termination that gave up waiting took the entry away: nobody can
  // reach this shell any more.
  if (!env.hosts->Holds(h->key, h.get())) {
    (void)EndMeshExecTerminal(*h);
    (void)shell.cmd->SignalGroup(SIGKILL);
    (void)shell.cmd->Wait();
    RemoveMeshExecRcDir(shell.plan.rc_dir);
    h->output_done.Close();
    h->Finalize(env, 127, false);
    return;
  }
  Error err = env.tasks->TryGo("mesh-exec-pump", [env, h, owned] { PumpMeshExecOutput(env, h, *owned); });
  if (err) {
    h->output_done.Close();
  } else {
    err = env.tasks->TryGo("mesh-exec-wait", [env, h, owned] { WaitForMeshExecShell(env, h, *owned); });
  }
  if (err) {
    // Without its tasks the shell cannot be served: it ends here.
    env.backend_log("mesh-exec: shell tasks: %v", Sprintf("mesh-exec: shell tasks: %v", err));
    env.hosts->Remove(h->key, h.get());
    (void)EndMeshExecTerminal(*h);
    (void)shell.cmd->Wait();
    (void)h->output_done.Recv();
    RemoveMeshExecRcDir(shell.plan.rc_dir);
    h->Finalize(env, 127, false);
  }
}

struct MeshExecAttached {
  std::shared_ptr<MeshExecHostAttachment> attachment;
  MeshExecAttachedHello hello;
};

Result<MeshExecAttached> AttachMeshExecHostLocked(MeshExecHostSession& h, const MeshExecAttachRequest& req)
    HV_REQUIRES(h.mu) {
  if (h.init_err) return h.init_err;
  if (h.terminated) return Error::New("terminal session terminated");
  const int64_t oldest = h.ring.oldest(), next = h.ring.next();
  MeshExecAttachedHello hello{.v = 1, .type = "attached", .resumed = h.attached, .to = next};
  if (req.restore) {
    hello.from = oldest;
    hello.reset = true;
  } else if (req.after < oldest || req.after > next) {
    hello.from = oldest;
    hello.reset = true;
    hello.truncated = req.after != 0;
  } else {
    hello.from = req.after;
  }
  auto att = std::make_shared<MeshExecHostAttachment>(
      MeshExecHostAttachment{.generation = ++h.generation, .from = hello.from});
  h.attachment = att;
  h.attached = true;
  return MeshExecAttached{.attachment = att, .hello = hello};
}

// A new current attachment. The one it supersedes hears so from its own
// output loop, woken here: writing to it from here would wait on its path,
// which is often the one that died.
Result<MeshExecAttached> AttachMeshExecHost(MeshExecHostSession& h, const MeshExecAttachRequest& req) {
  DoneChan wake;
  std::optional<Result<MeshExecAttached>> attached;
  {
    MutexLock l(h.mu);
    attached.emplace(AttachMeshExecHostLocked(h, req));
    if (attached->ok()) wake = h.TakeChangedLocked();
  }
  if (attached->ok()) wake.Close();
  return *std::move(attached);
}

void DetachMeshExecHost(MeshExecHostSession& h, const std::shared_ptr<MeshExecHostAttachment>& att) {
  MutexLock l(h.mu);
  if (h.attachment == att && att->generation == h.generation) h.attachment = nullptr;
}

// Sends the replay and the live output until the attachment ends, then
// why it ended; the result is the session's exit status. The notice comes
// from here, the session's only writer, so that it cannot come after the
// session's end.
int RunMeshExecOutput(MeshExecHostSession& h, ssh::Session& s, const MeshExecHostAttachment& att,
              const MeshExecAttachedHello& hello) {
  if (WriteMeshExecControlRecord(s, EncodeMeshExecAttachedHello(hello))) return 1;
  int64_t cursor = att.from;
  for (;;) {
    std::vector<uint8_t> pending;
    DoneChan changed;
    bool exited = false;
    int code = 0;
    const char* ended = nullptr;
    {
      MutexLock l(h.mu);
      ended = h.EndNoticeLocked(att);
      // One that fell behind the ring skips what was dropped.
      cursor = std::clamp(cursor, h.ring.oldest(), h.ring.next());
      pending = h.ring.CopyFrom(cursor);
      changed = h.changed;
      exited = h.exited;
      code = h.exit_code;
    }
    if (ended != nullptr) {
      (void)WriteMeshExecControlRecord(s, EncodeMeshExecExitNotice({.v = 1, .type = ended}));
      // Closed here, the channel carries no exit status: the shell goes on.
      (void)s.channel().Close();
      return 0;
    }
    if (!pending.empty()) {
      if (s.Write(ssh::ByteView(pending))) return 1;
      cursor += static_cast<int64_t>(pending.size());
      continue;
    }
    if (exited) {
      (void)WriteMeshExecControlRecord(s, EncodeMeshExecExitNotice({.v = 1, .type = "exit", .exit_code = code}));
      return code;
    }
    if (Select(Recv(s.context().Done()), Recv(h.done), Recv(changed)) == 0) return 1;
  }
}

// The input, window and signal tasks of an attachment; each ends with the
// session, and does nothing once the attachment is no longer current.
Error StartMeshExecAttachmentInput(const MeshExecEnv& env, ssh::Session& s, const MeshExecCaller& who,
                           const std::shared_ptr<MeshExecHostSession>& h,
                           const std::shared_ptr<MeshExecHostAttachment>& att) {
  HV_RETURN_IF_ERROR(StartMeshExecInputCopy(
      env, s,
      [h, att](std::span<const uint8_t> b) -> Error {
        std::shared_ptr<const MeshExecShell> shell = h->ShellFor(*att);
        if (!shell) return netio::ErrEOF();
        return shell->pty->Write(b);
      },
      nullptr));
  const Context ctx = s.context();
  const Chan<ssh::WindowSize> windows = s.window_changes();
  HV_RETURN_IF_ERROR(env.tasks->TryGo("mesh-exec-window", [ctx, windows, h, att] {
    ssh::WindowSize size;
    while (Select(Recv(windows, &size), Recv(ctx.Done())) == 0) {
      if (std::shared_ptr<const MeshExecShell> shell = h->ShellFor(*att)) {
        (void)shell->pty->Resize(MeshExecPtyDimension(size.cols), MeshExecPtyDimension(size.rows));
      }
    }
  }));
  const Chan<std::string> signals = s.signals();
  return env.tasks->TryGo("mesh-exec-signal", [ctx, signals, h, att, log = env.user_log, who] {
    std::string name;
    while (Select(Recv(signals, &name), Recv(ctx.Done())) == 0) {
      std::shared_ptr<const MeshExecShell> shell = h->ShellFor(*att);
      if (!shell || shell->cmd->Exited()) continue;
      log(Sprintf("mesh-exec: signal %s from %s", name, who.name));
      // As for plain shells, HUP and TERM end the shell outright.
      if (name == "INT") {
        (void)shell->cmd->Signal(SIGINT);
      } else if (name == "HUP" || name == "TERM") {
        (void)shell->cmd->Signal(SIGKILL);
      }
    }
  });
}

}  // namespace

void MeshExecHosts::CloseAll() {
  std::map<MeshExecSessionKey, std::shared_ptr<MeshExecHostSession>> all;
  {
    MutexLock l(mu_);
    all = std::exchange(sessions_, {});
  }
  for (const auto& e : all) (void)EndMeshExecTerminal(*e.second);
}

int StartResumableInteractiveShell(const MeshExecEnv& env, ssh::Session& s, const MeshExecCaller& who,
                                   const MeshExecAttachRequest& req, const std::vector<std::string>& client_env) {
  if (who.stable_id.empty() || req.v != 1 || !ValidMeshExecResumeToken(req.token) || req.after < 0) {
    return RejectMeshExecResume(env, s, Error::New("invalid terminal resume request"));
  }
  if (!s.pty()) return RejectMeshExecResume(env, s, Error::New("interactive shell requires a PTY"));
  const ssh::PtyRequest& pty_req = *s.pty();
  Result<std::pair<std::shared_ptr<MeshExecHostSession>, bool>> found =
      env.hosts->HostFor({.owner = who.stable_id, .token = req.token});
  if (!found.ok()) return RejectMeshExecResume(env, s, found.error());
  const std::shared_ptr<MeshExecHostSession> h = found->first;
  if (found->second) {
    env.user_log(Sprintf("mesh-exec: %s → persistent interactive shell", who.name));
    const MeshExecShellRequest shell_req{.term = pty_req.term,
                                         .cols = pty_req.size.cols,
                                         .rows = pty_req.size.rows,
                                         .env = client_env,
                                         .stable_id = who.stable_id};
    if (Error err = env.tasks->TryGo("mesh-exec-start", [env, h, shell_req] { CreateMeshExecHost(env, h, shell_req); })) {
      FailMeshExecStart(env, h, err);
    }
  }
  {
    qvtime::Timer t = env.clock->NewTimer(kMeshExecStartWait);
    const int w = Select(Recv(h->ready), Recv(s.context().Done()), Recv(t.C));
    t.ctl->Stop();
    if (w == 1) return 1;
    if (w == 2) return RejectMeshExecResume(env, s, Error::New("shell start timed out"));
  }
  Result<MeshExecAttached> att = AttachMeshExecHost(*h, req);
  if (!att.ok()) return RejectMeshExecResume(env, s, att.error());
  if (Error err = StartMeshExecAttachmentInput(env, s, who, h, att->attachment)) {
    DetachMeshExecHost(*h, att->attachment);
    return RejectMeshExecResume(env, s, err);
  }
  if (std::shared_ptr<const MeshExecShell> shell = h->ShellFor(*att->attachment)) {
    (void)shell->pty->Resize(MeshExecPtyDimension(pty_req.size.cols), MeshExecPtyDimension(pty_req.size.rows));
  }
  const int code = RunMeshExecOutput(*h, s, *att->attachment, att->hello);
  DetachMeshExecHost(*h, att->attachment);
  return code;
}

Error TerminateMeshExecHost(const MeshExecEnv& env, const std::string& owner, int64_t v, const std::string& token) {
  if (owner.empty() || v != 1 || !ValidMeshExecResumeToken(token)) {
    return Error::New("invalid terminal termination request");
  }
  std::shared_ptr<MeshExecHostSession> h = env.hosts->Take({.owner = owner, .token = token});
  if (!h) return {};
  if (!WaitMeshExecAtMost(env, h->ready, kMeshExecStartWait)) return Error::New("terminal shell start did not finish");
  (void)EndMeshExecTerminal(*h);
  return {};
}

}  // namespace halvern::bridge
