#include "halvern/bridge/mesh_exec_session.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/sprintf.h"
#include "halvern/bridge/mesh_exec.h"
#include "halvern/bridge/mesh_exec_cwd.h"
#include "halvern/bridge/mesh_exec_io.h"
#include "halvern/bridge/mesh_exec_shell.h"
#include "net/netio/conn.h"
#include "platform/pty/process.h"
#include "platform/pty/pty.h"
#include "platform/ssh/session.h"
#include "runtime/chan.h"

extern char** environ;

namespace halvern::bridge {

namespace {

// The context key of the caller's WhoIs answer.
constexpr char kMeshExecWhoKey[] = "velmora.who";

// How long a shell whose client went away has between SIGHUP and SIGKILL.
constexpr Duration kHangupGrace = std::chrono::seconds(5);

bool LogCommandLines() {
  const char* v = std::getenv("QV_DEBUG_MESH_EXEC_COMMANDS");
  return v != nullptr && (std::string_view(v) == "1" || std::string_view(v) == "true");
}

// Diagnostics the client shows as terminal output.
void WriteShellDiag(ssh::Session& s, std::string_view text) {
  (void)s.WriteStderr("velmora mesh-exec: " + std::string(text) + "\n");
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::function<Result<size_t>(std::span<uint8_t>)> PipeReader(const std::shared_ptr<netio::Fd>& fd) {
  return [fd](std::span<uint8_t> b) -> Result<size_t> {
    HV_ASSIGN_OR_RETURN(ssize_t n, fd->Do(netio::Fd::Dir::kRead, [b](int f) { return ::read(f, b.data(), b.size()); }));
    if (n == 0) return netio::ErrEOF();
    return static_cast<size_t>(n);
  };
}

Error PipeWrite(const std::shared_ptr<netio::Fd>& fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    Result<ssize_t> n =
        fd->Do(netio::Fd::Dir::kWrite, [data](int f) { return ::write(f, data.data(), data.size()); });
    if (!n.ok()) return n.error();
    data = data.subspan(static_cast<size_t>(*n));
  }
  return {};
}

int ShellExitStatus(const Result<pty::ExitStatus>& st) { return st.ok() ? st->ExitCode() : 127; }

}  // namespace

Context WithMeshExecWho(const Context& parent, apitype::WhoIsResponse who) {
  return WithValue(parent, kMeshExecWhoKey, std::make_shared<const apitype::WhoIsResponse>(std::move(who)));
}

MeshExecCaller MeshExecCallerOf(const Context& ctx) {
  MeshExecCaller who;
  const std::any* v = ctx.Value(kMeshExecWhoKey);
  if (v == nullptr) return who;
  const auto* answer = std::any_cast<std::shared_ptr<const apitype::WhoIsResponse>>(v);
  if (answer == nullptr || !*answer || !(*answer)->Node) return who;
  const corvcfg::Node& node = *(*answer)->Node;
  who.name = node.Name;
  if (!who.name.empty() && who.name.back() == '.') who.name.pop_back();
  who.stable_id = node.StableID.str();
  return who;
}

int HandleMeshExecSession(const MeshExecEnv& env, ssh::Session& s) {
  const MeshExecCaller who = MeshExecCallerOf(s.context());
  std::vector<std::string> client_env;
  for (const auto& [name, value] : s.env()) client_env.push_back(name + "=" + value);
  if (s.kind() == ssh::SessionKind::kSubsystem) {
    WriteShellDiag(s, "subsystems are not offered");
    return 1;
  }
  const std::string& command = s.command();
  if (command == kMeshExecTerminateMarker) {
    const MeshExecControlValue t = MeshExecControlEnv(client_env, kMeshExecTerminateEnv);
    Error err;
    if (!t.found) {
      err = Error::New("missing terminal termination request");
    } else if (Result<MeshExecTerminateRequest> req = DecodeMeshExecTerminateRequest(t.value); !req.ok()) {
      err = req.error();
    } else {
      err = TerminateMeshExecHost(env, who.stable_id, req->v, req->token);
    }
    (void)WriteMeshExecControlRecord(s, EncodeMeshExecTerminateResponse({.ok = !err, .error = err ? err.Message() : ""}));
    return err ? 1 : 0;
  }
  if (!command.empty()) return RunMeshExecCommand(env, s, who, command, client_env);
  const MeshExecControlValue session = MeshExecControlEnv(client_env, kMeshExecSessionEnv);
  if (session.found) {
    Result<MeshExecAttachRequest> req = DecodeMeshExecAttachRequest(session.value);
    if (!req.ok()) return RejectMeshExecResume(env, s, Error::New("invalid terminal resume request"));
    return StartResumableInteractiveShell(env, s, who, *req, session.rest);
  }
  return StartInteractiveShell(env, s, who, client_env);
}

int RunMeshExecCommand(const MeshExecEnv& env, ssh::Session& s, const MeshExecCaller& who, const std::string& command,
                       const std::vector<std::string>& client_env) {
  // Command lines often carry passwords or tokens: the line shows them only
  // when asked to.
  if (LogCommandLines()) {
    env.user_log(Sprintf("mesh-exec: %s → %q", who.name, command));
  } else {
    env.user_log(Sprintf("mesh-exec: %s → command (%d bytes)", who.name, command.size()));
  }
  const char* shell = std::getenv("SHELL");
  pty::Command cmd;
  if (shell != nullptr && *shell != '\0') {
    cmd = {.path = shell, .args = {shell, "-lic", command}};
  } else {
    cmd = {.path = "/bin/sh", .args = {"/bin/sh", "-lc", command}};
  }
  cmd.env = MergeEnv(ProcessEnviron(), client_env);
  Result<pty::PipedProcess> started = pty::StartPiped(cmd);
  if (!started.ok()) {
    WriteShellDiag(s, started.error().Message());
    return 127;
  }
  pty::PipedProcess p = std::move(*started);
  // The program goes with the connection.
  std::function<bool()> unbind =
      AfterFunc(s.context(), [proc = p.process] { (void)proc->SignalGroup(SIGKILL); });
  std::shared_ptr<netio::Fd> in = p.in;
  Error err = StartMeshExecInputCopy(
      env, s, [in](std::span<const uint8_t> b) { return PipeWrite(in, b); }, [in] { (void)in->Close(); });
  DoneChan out_done(0), err_done(0);
  std::optional<Task> out_copy, err_copy;
  // Standard output and error go to the session's two streams.
  const auto start_copy = [&](std::optional<Task>* task, const std::shared_ptr<netio::Fd>& from, bool to_stderr,
                              const DoneChan& done) {
    if (err) return;
    Result<Task> t = TryGo(to_stderr ? "mesh-exec-stderr" : "mesh-exec-stdout", [&s, from, to_stderr, done] {
      PumpMeshExecBytes(PipeReader(from), [&s, to_stderr](std::span<const uint8_t> b) {
        return to_stderr ? s.WriteStderr(b) : s.Write(b);
      });
      done.Close();
    });
    if (t.ok()) {
      task->emplace(std::move(*t));
    } else {
      err = t.error();
    }
  };
  start_copy(&out_copy, p.out, false, out_done);
  start_copy(&err_copy, p.err, true, err_done);
  if (err) {
    (void)p.process->SignalGroup(SIGKILL);
    WriteShellDiag(s, err.Message());
  }
  const Result<pty::ExitStatus> st = p.process->Wait();
  unbind();
  // Output that a background job keeps open is not waited for long.
  if (out_copy) (void)WaitMeshExecAtMost(env, out_done, kMeshExecOutputLinger);
  if (err_copy) (void)WaitMeshExecAtMost(env, err_done, kMeshExecOutputLinger);
  (void)p.out->Close();
  (void)p.err->Close();
  (void)p.in->Close();
  if (out_copy) out_copy->Join();
  if (err_copy) err_copy->Join();
  return err ? 127 : ShellExitStatus(st);
}

namespace {

// What runs beside an interactive shell: the client's keystrokes into the
// terminal, its window changes and its signals. The errors of the starts.
std::vector<Error> StartShellCompanions(const MeshExecEnv& env, ssh::Session& s, const MeshExecCaller& who,
                                        const std::shared_ptr<pty::Pty>& term,
                                        const std::shared_ptr<pty::Process>& shell) {
  std::vector<Error> start_errs;
  start_errs.push_back(StartMeshExecInputCopy(
      env, s, [term](std::span<const uint8_t> b) { return term->Write(b); }, nullptr));
  const Context ctx = s.context();
  const Chan<ssh::WindowSize> windows = s.window_changes();
  start_errs.push_back(env.tasks->TryGo("mesh-exec-window", [ctx, windows, term] {
    ssh::WindowSize size;
    while (Select(Recv(windows, &size), Recv(ctx.Done())) == 0) {
      (void)term->Resize(MeshExecPtyDimension(size.cols), MeshExecPtyDimension(size.rows));
    }
  }));
  const Chan<std::string> signals = s.signals();
  start_errs.push_back(env.tasks->TryGo("mesh-exec-signal", [ctx, signals, shell, log = env.user_log, who] {
    std::string name;
    while (Select(Recv(signals, &name), Recv(ctx.Done())) == 0) {
      log(Sprintf("mesh-exec: signal %s from %s", name, who.name));
      // HUP and TERM end the shell outright: a login shell ignores TERM and
      // may outlive HUP.
      if (name == "INT") {
        (void)shell->Signal(SIGINT);
      } else if (name == "HUP" || name == "TERM") {
        (void)shell->Signal(SIGKILL);
      }
    }
  }));
  return start_errs;
}

// The terminal's output to the client until it ends, watched for the
// working folder the shell reports.
void CopyShellOutput(const MeshExecEnv& env, ssh::Session& s, const MeshExecShellPlan& plan, pty::Pty& term) {
  std::optional<MeshExecCWDObserver> observer;
  if (plan.cwd_key) {
    observer.emplace(env.state_dir(), *plan.cwd_key, plan.command.dir, [log = env.backend_log](const Error& err) {
      log("mesh-exec: save cwd: %v", Sprintf("mesh-exec: save cwd: %v", err));
    });
  }
  PumpMeshExecBytes([&term](std::span<uint8_t> b) { return term.Read(b); },
       [&s, &observer](std::span<const uint8_t> b) {
         if (observer) observer->Write(b);
         return s.Write(b);
       });
}

}  // namespace

int StartInteractiveShell(const MeshExecEnv& env, ssh::Session& s, const MeshExecCaller& who,
                          const std::vector<std::string>& client_env) {
  env.user_log(Sprintf("mesh-exec: %s → interactive shell", who.name));
  if (!s.pty()) {
    WriteShellDiag(s, "interactive shell requires a PTY.");
    return 1;
  }
  const ssh::PtyRequest& req = *s.pty();
  Result<std::shared_ptr<pty::Pty>> opened = pty::Pty::Open();
  if (!opened.ok()) {
    WriteShellDiag(s, "pty: " + opened.error().Message());
    return 127;
  }
  std::shared_ptr<pty::Pty> term = *opened;
  (void)term->Resize(MeshExecPtyDimension(req.size.cols), MeshExecPtyDimension(req.size.rows));
  const MeshExecShellPlan plan = PlanMeshExecShell(
      CurrentMeshExecHost(env.state_dir()),
      {.term = req.term, .cols = req.size.cols, .rows = req.size.rows, .env = client_env, .stable_id = who.stable_id});
  Result<std::shared_ptr<pty::Process>> started = pty::Start(*term, plan.command);
  if (!started.ok()) {
    RemoveMeshExecRcDir(plan.rc_dir);
    WriteShellDiag(s, "shell: " + started.error().Message());
    (void)term->Close();
    return 127;
  }
  std::shared_ptr<pty::Process> shell = *started;

  // When the client goes, the terminal closes and the shell hears a
  // hang-up; the handler below sees to the rest.
  std::function<bool()> unbind = AfterFunc(s.context(), [term, shell] {
    (void)term->Close();
    (void)shell->SignalGroup(SIGHUP);
  });
  std::vector<Error> start_errs = StartShellCompanions(env, s, who, term, shell);
  const Context ctx = s.context();
  DoneChan exited(0), copied(0);
  Result<pty::ExitStatus> status = Error::New("shell not waited for");
  Result<Task> waiter = TryGo("mesh-exec-wait", [&] {
    status = shell->Wait();
    exited.Close();
    // Output still on its way gets a moment, then the terminal closes,
    // whoever else holds it open.
    (void)WaitMeshExecAtMost(env, copied, kMeshExecOutputLinger);
    (void)term->Close();
  });
  if (!waiter.ok()) start_errs.push_back(waiter.error());
  const auto failed = std::find_if(start_errs.begin(), start_errs.end(), [](const Error& e) { return bool(e); });
  if (failed != start_errs.end()) {
    WriteShellDiag(s, "shell: " + failed->Message());
    (void)shell->SignalGroup(SIGKILL);
    (void)term->Close();
  }

  CopyShellOutput(env, s, plan, *term);
  copied.Close();
  // The terminal's output ended: the shell exited, or its client went away.
  if (waiter.ok() && Select(Recv(exited), Recv(ctx.Done())) == 1 && !WaitMeshExecAtMost(env, exited, kHangupGrace)) {
    (void)shell->SignalGroup(SIGKILL);
  }
  if (waiter.ok()) {
    waiter->Join();
  } else {
    status = shell->Wait();
  }
  unbind();
  (void)term->Close();
  RemoveMeshExecRcDir(plan.rc_dir);
  return failed != start_errs.end() ? 127 : ShellExitStatus(status);
}

int RejectMeshExecResume(const MeshExecEnv& env, ssh::Session& s, const Error& why) {
  env.backend_log("mesh-exec: resume attach rejected: %v", Sprintf("mesh-exec: resume attach rejected: %v", why));
  (void)WriteMeshExecControlRecord(s, EncodeMeshExecAttachedHello({.v = 1, .type = "error", .error = why.Message()}));
  return 1;
}

}  // namespace halvern::bridge
