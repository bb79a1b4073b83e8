#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "halvern/bridge/mesh_exec_service.h"
#include "halvern/bridge/mesh_fs_client.h"
#include "halvern/bridge/mesh_fs_service.h"
#include "halvern/bridge/mesh_msg_service.h"
#include "halvern/bridge/port_forwards.h"
#include "halvern/bridge/proxy.h"
#include "halvern/bridge/tun.h"
#include "net/netns/netns.h"
#include "types/logger/logger.h"
#include "runtime/task.h"

namespace halvern::bridge {
namespace {

std::once_flag g_env_once;

void SetIfUnset(const char* name, const std::string& value) {
  const char* cur = std::getenv(name);
  if (cur == nullptr || *cur == '\0') ::setenv(name, value.c_str(), 1);
}

}  // namespace

std::string Bridge::EngineDirForTest() {
  Result<std::string> d = ResolveStateDir(state_dir_, opts_.user_config_dir);
  return d.ok() ? *d : "";
}

Error Bridge::UpWithTUN(std::string control_url, std::string auth_key, std::string hostname, int32_t tun_fd,
                        int32_t mtu) {
  HandedTun tun(tun_fd);
  if (control_url.empty()) return Error::New("controlURL is required");
  RecoverSystemProxy();

  // An earlier engine whose close outlived Down shares the state file,
  // ports and TUN: wait for it, outside mu_.
  std::shared_ptr<Run> closing;
  {
    MutexLock l(mu_);
    closing = closing_;
  }
  if (closing) {
    qvtime::Timer t = clock_->NewTimer(opts_.previous_close_wait);
    if (Select(Recv(closing->closed), Recv(t.C)) == 1) return Error::New("previous engine still closing");
    t.ctl->Stop();
    MutexLock l(mu_);
    if (closing_ == closing) closing_.reset();
  }

  std::shared_ptr<Run> run;
  std::shared_ptr<MeshServer> failed;
  Error err;
  {
    MutexLock l(mu_);
    starting_.store(true);
    err = StartLocked(std::move(control_url), std::move(auth_key), std::move(hostname), tun, mtu, &run, &failed);
    starting_.store(false);
  }
  // A login URL logged during the start is applied now that mu_ is free.
  ApplyPendingLoginURL();
  if (failed) failed->Close();
  if (err) return err;
  // Outside mu_: the engine calls the fallback with its own lock held.
  registerSubnetRouter(run->srv);
  Emit();

  std::weak_ptr<Bridge> weak = weak_from_this();
  GoDetached("bridge-runup", [weak, run] { RunUp(weak, run); });
  GoDetached("bridge-watch", [weak, run] { WatchIPNBus(weak, run); });
  goArmDeskHost();
  return {};
}

namespace {

// The state directory and its cache and tmp folders; the first start also
// points HOME, XDG_CACHE_HOME and TMPDIR there when unset.
Error MakeStateDirs(const std::string& dir, bool set_env) {
  std::string cur;
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      cur = dir.substr(0, i);
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
        return Errorf("mkdir state dir: %w", Errorf("%s", std::strerror(errno)));
      }
    }
  }
  // setenv races getenv in running threads, so this happens once, at the
  // first start, before any engine task exists.
  if (set_env) {
    std::call_once(g_env_once, [&] {
      SetIfUnset("HOME", dir);
      SetIfUnset("XDG_CACHE_HOME", dir + "/cache");
      SetIfUnset("TMPDIR", dir + "/tmp");
    });
  }
  ::mkdir((dir + "/cache").c_str(), 0700);
  ::mkdir((dir + "/tmp").c_str(), 0700);
  return Error();
}

}  // namespace

Error Bridge::StartLocked(std::string control_url, std::string auth_key, std::string hostname, HandedTun& tun,
                          int32_t mtu, std::shared_ptr<Run>* out, std::shared_ptr<MeshServer>* failed) {
  const int32_t tun_fd = tun.value();
  if (run_) {
    return Error::New("tunnel already running; call Down first");
  }
  Result<std::string> dir_r = ResolveStateDir(state_dir_, opts_.user_config_dir);
  if (!dir_r.ok()) {
    return dir_r.error();
  }
  const std::string dir = *dir_r;
  if (hostname.empty()) hostname = PersistedProfileHostname(dir);
  if (hostname.empty()) hostname = DefaultHostname(opts_.os_hostname, Now());
  if (Error err = MakeStateDirs(dir, opts_.set_env)) return err;
  openRunLog(dir, Sprintf("=== run start: hostname=%s controlURL=%s tunFD=%d mtu=%d pid=%d ===", hostname,
                          control_url, tun_fd, mtu, static_cast<int64_t>(::getpid())));

  auto [cache4, cache6] = ReadCache(dir);

  if (tun_fd == kTUNFdPacketFlow) {
    const bool flow = packet_flow_;
    if (flow) {
      return Errorf("create packet-flow tun: %w",
                    Error::New("newPacketFlowTUN is iOS-only; use TUNFdNative or adopt a real fd on this platform"));
    }
    return Error::New("TUNFdPacketFlow requires SetPacketFlow first");
  }

  MeshServerConfig cfg = serverConfigLocked(hostname, auth_key, control_url, dir);
  if (Error err = AttachTUN(cfg, tun.Adopt(), mtu)) {
    return err;
  }
  ConfigureNetnsBind(tun_fd);

  std::shared_ptr<MeshServer> srv;
  if (Error start_err = startServer(std::move(cfg), &srv)) {
    *failed = srv;
    return start_err;
  }

  auto run = std::make_shared<Run>();
  run->srv = srv;
  run->dir = dir;
  std::tie(run->ctx, run->cancel) = WithCancel(Background());
  run_ = run;
  forwards_->LoadPortAssignments(dir);
  loadLoopbackExposure(dir);
  startPunch(run);
  StartHeartbeat(run);
  control_url_ = control_url;
  auth_key_ = auth_key;
  hostname_ = hostname;
  login_url_.clear();
  last_error_.clear();
  corv_ipv4_ = cache4;
  corv_ipv6_ = cache6;
  state_ = "Starting";
  *out = run;
  return {};
}

void Bridge::openRunLog(const std::string& dir, const std::string& first_line) {
  {
    std::shared_ptr<BackendLogSink> old;
    {
      MutexLock s(sink_mu_);
      old = std::exchange(sink_, nullptr);
    }
    if (old) old->Close();
  }
  if (opts_.arm_crash_capture) {
    int saved = InstallCrashCapture(dir);
    InstallAsyncStderr(saved >= 0 ? saved : 2);
  }
  std::shared_ptr<BackendLogSink> sink = BackendLogSink::Open(dir);
  {
    MutexLock s(sink_mu_);
    sink_ = sink;
  }
  sink->Write(first_line, Now());
}

MeshServerConfig Bridge::serverConfigLocked(const std::string& hostname, const std::string& auth_key,
                                            const std::string& control_url, const std::string& dir) {
  MeshServerConfig cfg;
  cfg.Hostname = hostname;
  cfg.AuthKey = auth_key;
  cfg.ControlURL = control_url;
  cfg.Dir = dir;
  cfg.ForceLogin = !auth_key.empty();
  cfg.ExtraRootCAs = extra_root_cas_;
  std::weak_ptr<Bridge> weak = weak_from_this();
  cfg.Logf = [weak](std::string_view format, const std::string& line) {
    if (auto b = weak.lock()) b->BackendLogKeyed(std::string(format), line);
  };
  cfg.UserLogf = [weak](const std::string& line) {
    if (auto b = weak.lock()) b->UserLine(line);
  };
  if (system_dns_.empty()) ProcessLog("halvern: UpWithTUN: systemDNS not set, using fallback 223.5.5.5,1.1.1.1");
  return cfg;
}

Error Bridge::startServer(MeshServerConfig cfg, std::shared_ptr<MeshServer>* srv) {
  if (!opts_.new_server) return Error::New("no engine in this build");
  Result<std::shared_ptr<MeshServer>> r = opts_.new_server(std::move(cfg));
  if (!r.ok()) return r.error();
  *srv = *r;
  Error start_err;
  try {
    start_err = (*srv)->Start();
  } catch (const std::exception& e) {
    ProcessLog(Sprintf("halvern: PANIC in srv.Start: %v\n%s", e.what(), StackText()));
    start_err = Errorf("qvnet start panic: %v", e.what());
  } catch (...) {
    ProcessLog(Sprintf("halvern: PANIC in srv.Start: %v\n%s", "unknown exception", StackText()));
    start_err = Errorf("qvnet start panic: %v", "unknown exception");
  }
  if (start_err && !start_err.Message().starts_with("qvnet start panic: ")) {
    start_err = Errorf("qvnet start: %w", start_err);
  }
  return start_err;
}

void Bridge::RunUp(std::weak_ptr<Bridge> weak, std::shared_ptr<Run> run) {
  Result<std::vector<netip::Addr>> ips = run->srv->Up(run->ctx);
  if (auto b = weak.lock()) b->FinishUp(run, std::move(ips));
}

void Bridge::FinishUp(const std::shared_ptr<Run>& run, Result<std::vector<netip::Addr>> ips) {
  if (!ips.ok()) {
    ProcessLog(Sprintf("halvern: Up returned error: %v", ips.error()));
    {
      MutexLock l(mu_);
      if (run_ == run) {
        last_error_ = ips.error().Message();
        state_ = "Error";
      }
    }
    Emit();
    return;
  }
  std::vector<std::string> texts;
  std::string v4, v6;
  for (const netip::Addr& a : *ips) {
    texts.push_back(a.String());
    (a.Is4() ? v4 : v6) = a.String();
  }
  ProcessLog(Sprintf("halvern: Up succeeded ips=%v", texts));
  {
    MutexLock l(mu_);
    if (run_ != run) return;
  }
  RestoreRoutePrefs(run->srv, run->dir);
  {
    MutexLock l(mu_);
    if (run_ != run) return;
    if (!v4.empty()) corv_ipv4_ = v4;
    if (!v6.empty()) corv_ipv6_ = v6;
    if (corvnet_prefixes_.empty()) {
      if (!v4.empty()) corvnet_prefixes_.push_back(netip::MustParsePrefix("100.64.0.0/10"));
      if (!v6.empty()) corvnet_prefixes_.push_back(netip::MustParsePrefix("fd7a:115c:a1e0::/48"));
    }
    state_ = "Running";
    login_url_.clear();
    started_at_ = Now();
  }
  if (!v4.empty() || !v6.empty()) (void)WriteCache(run->dir, v4, v6);
  EnableMeshMsg(true);
  Emit();
}

void Bridge::WatchIPNBus(std::weak_ptr<Bridge> weak, std::shared_ptr<Run> run) {
  if (Error err = run->srv->Start()) {
    ProcessLog(Sprintf("halvern: watchIPNBus: no LocalClient: %v", err));
    return;
  }
  Result<std::unique_ptr<NotifyWatcher>> w = run->srv->WatchIPNBus(run->ctx, kWatchOptions);
  if (!w.ok()) {
    ProcessLog(Sprintf("halvern: WatchIPNBus failed: %v", w.error()));
    return;
  }
  std::shared_ptr<NotifyWatcher> watcher(std::move(*w));
  {
    auto b = weak.lock();
    bool current = false;
    if (b) {
      MutexLock l(b->mu_);
      current = b->run_ == run;
      if (current) run->watcher = watcher;
    }
    if (!current) {
      watcher->Close();
      return;
    }
  }
  for (;;) {
    Result<ipn::Notify> n = watcher->Next();
    auto b = weak.lock();
    if (!b) break;
    if (!n.ok()) {
      if (!run->ctx.IsDone()) ProcessLog(Sprintf("halvern: WatchIPNBus.Next: %v", n.error()));
      break;
    }
    if (!b->ApplyIPNNotify(*n, run->srv)) break;
  }
  watcher->Close();
}

void Bridge::ConfigureNetnsBind(int32_t tun_fd) {
  // Every negative value but the native one counts as userspace: none of
  // them attaches a device.
  const bool userspace = tun_fd < 0 && tun_fd != kTUNFdNative;
  std::weak_ptr<Bridge> weak = weak_from_this();
  logger::Logf logf([weak](std::string_view format, logger::Args args) {
    auto b = weak.lock();
    if (!b) return;
    std::string out;
    fmt_internal::Format(out, format, args, nullptr);
    b->BackendLogKeyed(std::string(format), out);
  });
  netns::SetDisableBindConnToInterface(logf, userspace);
  userLogf("netns: bindConnToInterface active=%v (tunFD=%d, %s mode)", !userspace, tun_fd,
           userspace ? "userspace" : "system-TUN");
}

void Bridge::StartHeartbeat(std::shared_ptr<Run> run) {
  if (opts_.heartbeat <= Duration::zero()) return;
  std::weak_ptr<Bridge> weak = weak_from_this();
  auto clock = clock_;
  Duration every = opts_.heartbeat;
  GoDetached("bridge-crashwatch", [weak, run, clock, every] {
    qvtime::Ticker t = clock->NewTicker(every);
    for (;;) {
      if (Select(Recv(t.C), Recv(run->ctx.Done())) == 1) break;
      auto b = weak.lock();
      if (!b) break;
      b->BackendLogAlways(CrashHeartbeatLine());
    }
    t.ctl->Stop();
  });
}

std::shared_ptr<Chan<Error>> Bridge::EndRun(const std::shared_ptr<Run>& run) {
  run->cancel();
  std::shared_ptr<NotifyWatcher> watcher;
  {
    MutexLock l(mu_);
    watcher = run->watcher;
  }
  // Ends a blocked Next from outside; the reader closes it again itself.
  if (watcher) watcher->Close();
  auto res = std::make_shared<Chan<Error>>(1);
  GoDetached("bridge-close", [run, res] {
    Error e = run->srv->Close();
    res->TrySend(e);
    run->closed.Close();
  });
  return res;
}

Error Bridge::Down() {
  mesh_exec_->Stop();
  mesh_fs_->Stop();
  mesh_msg_->Stop();
  bool system_proxy = false;
  {
    MutexLock l(mu_);
    system_proxy = system_proxy_active_;
  }
  if (system_proxy) {
    SetSystemProxy(false, "");
    backendLogf("proxy: auto-cleared system proxy on down");
  }
  stopDeskStream();
  forwards_->CloseAll();
  proxy_->Close();
  mesh_files_->Pool()->CloseAll();
  CloseAllMeshSessions();
  CloseAllDeskStreams();
  std::shared_ptr<Run> run;
  {
    MutexLock l(mu_);
    run = std::exchange(run_, nullptr);
    state_ = "Stopped";
    login_url_.clear();
    corv_ipv4_.clear();
    corv_ipv6_.clear();
    last_error_.clear();
    started_at_ = Time();
    advertise_routes_.clear();
    advertise_exit_ = false;
    accept_routes_ = false;
    exit_node_confirmed_ = false;
    ClearNetmapLocked();
  }
  // An arm that raced this Down may have started a host on the engine that
  // is closing; no later arm can, now that the run is gone.
  stopDeskStream();
  Error result;
  bool timed_out = false;
  if (run) {
    std::shared_ptr<Chan<Error>> res = EndRun(run);
    qvtime::Timer t = clock_->NewTimer(opts_.close_timeout);
    Error e;
    if (Select(Recv(*res, &e), Recv(t.C)) == 0) {
      t.ctl->Stop();
      result = e;
    } else {
      timed_out = true;
      result = Errorf("qvnet.Close timed out after %v; shutdown continuing in background", opts_.close_timeout);
      ProcessLog("halvern: " + result.Message());
      MutexLock l(mu_);
      closing_ = run;
    }
  }
  Emit();
  std::shared_ptr<BackendLogSink> sink = Sink();
  if (sink) {
    sink->Write(Sprintf("=== run end: closeErr=%v ===", result), Now());
    if (timed_out) {
      CloseSinkAfterGrace(sink);
    } else {
      {
        MutexLock s(sink_mu_);
        if (sink_ == sink) sink_.reset();
      }
      sink->Close();
    }
  }
  return result;
}

void Bridge::CloseSinkAfterGrace(std::shared_ptr<BackendLogSink> sink) {
  std::weak_ptr<Bridge> weak = weak_from_this();
  clock_->AfterFunc(opts_.grace, [weak, sink] {
    auto b = weak.lock();
    if (!b) return;
    bool current = false;
    {
      MutexLock s(b->sink_mu_);
      if (b->sink_ == sink) {
        b->sink_.reset();
        current = true;
      }
    }
    if (!current) return;
    sink->Write("=== grace window elapsed; closing log ===", b->Now());
    sink->Close();
  });
}

}  // namespace halvern::bridge
