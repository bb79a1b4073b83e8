// velmora-helper: the privileged helper daemon, or, given "--velmora-update",
// the standalone updater.
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/daemon.h"
#include "helper/net/dns_choice.h"
#include "helper/net/file_dns.h"
#include "helper/net/net_service.h"
#include "helper/route_log.h"
#include "helper/service.h"
#include "helper/update/standalone_updater.h"
#include "helper/update/update_orchestrator.h"
#include "net/netio/open_file_limit.h"
#include "qvtime/clock.h"
#include "runtime/task.h"
#include "util/cli/cli.h"

namespace {

using namespace velmora::helper;

// A group named or numbered.
std::optional<gid_t> GroupId(const std::string& g) {
  // All digits are taken as an id with no lookup, so "64996" works with no group of that name;
  // anything else, the empty string included, goes to getgrnam.
  if (!g.empty() && g.find_first_not_of("0123456789") == std::string::npos) return static_cast<gid_t>(std::stoul(g));
  if (const group* gr = getgrnam(g.c_str())) return gr->gr_gid;
  return std::nullopt;
}

// Sets up in a fixed order: options, signals, logs, leftovers of an update, services, socket, DNS
// recovery, and only then the accept loop on this thread. The service, limits and gate live on
// this stack frame and are lent by reference to the tasks.
int RunDaemon(int argc, char** argv) {
  std::string listen_path, socket_mode = "0660", group = "velmora", state_dir = "/var/lib/velmora-helper";
  halvern::cli::Parser p("velmora-helper", "The privileged helper of the Velmora app.");
  p.String("--listen", "PATH", "bind this socket instead of taking systemd's", &listen_path);
  p.String("--socket-mode", "MODE", "permissions of the bound socket (octal)", &socket_mode);
  p.String("--group", "GROUP", "the group whose members are served (name or number)", &group);
  p.String("--state-dir", "DIR", "where the status file and update state are kept", &state_dir);
  update::OrchestratorOptions updates;
  p.String("--release-key", "FILE", "the public key app releases must be signed with", &updates.release_key_path);
  p.String("--update-log-dir", "DIR", "where the update log is kept", &updates.dirs.log_dir);
  p.String("--systemctl", "PATH", "the tool that restarts this service after an update", &updates.systemctl);
  int64_t app_exit_seconds = 60;
  p.Int("--app-exit-wait", "SECONDS", "how long an update waits for the app to exit", &app_exit_seconds, 1, 3600);
  ConnectionPolicy policy;
  // The policy's own default becomes the flag's default, so leaving out --idle-limit keeps it, in
  // whole seconds.
  int64_t idle_seconds = std::chrono::duration_cast<std::chrono::seconds>(policy.idle).count();
  p.Int("--idle-limit", "SECONDS", "how long a connection may wait between requests", &idle_seconds, 1, 86400);
  // A value here means the parser has already settled the run, and it becomes the exit code.
  if (std::optional<int> exit = p.Parse(argc, argv)) return *exit;
  updates.dirs.state_dir = state_dir;
  updates.app_exit_wait = std::chrono::seconds(app_exit_seconds);
  policy.idle = std::chrono::seconds(idle_seconds);

  const std::optional<gid_t> gid = GroupId(group);
  if (!gid) {
    fprintf(stderr, "velmora-helper: no group %s\n", group.c_str());
    // A bad group ends with 2, while the later startup failures end with 1.
    return 2;
  }
  // Before the first task, so every thread leaves the signals to signalfd.
  const int signal_fd = BlockTerminationSignals();
  if (signal_fd < 0) {
    perror("velmora-helper: signalfd");
    return 1;
  }
  LogLine("main", "VelmoraHelper starting, pid=" + std::to_string(getpid()) + ", uid=" + std::to_string(geteuid()));

  const auto service_log = [](const std::string& line) { LogLine("service", line); };
  auto clock = std::make_shared<halvern::qvtime::StdClock>();
  auto route_log = std::make_shared<RouteLog>(std::string(kRouteLogDir), clock);
  // The lambda holds its own share of the route log, so the log lives as long as any backend or
  // service that keeps a copy.
  const auto routes = [route_log](const std::string& line) { route_log->Append(line); };
  // The chosen backend and the recovery further down must be given this same path, or the recovery
  // would not find what an earlier override saved.
  const std::string dns_state = state_dir + "/saved-dns.json";
  // systemd makes it; a helper started by hand makes its own.
  if (mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // Only logged: the daemon goes on, and whatever needs the directory reports its own failure.
    LogLine("main", "state directory " + state_dir + ": " + std::strerror(errno));
  }

  // An update cut short (a crash, kill -9) leaves nothing half-made behind.
  std::error_code ec;
  // The release root is two levels above the running binary: /opt/app/bin/helper gives /opt/app.
  // If the link can't be read, ec is set and the sweep below is skipped whatever the path check
  // said.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (halvern::Result<update::ReleaseDir> own = update::CheckedReleaseDir(exe.parent_path().parent_path().string());
      !ec && own.ok()) {
    // Runs before the orchestrator exists, so no update of this process can be under way, and
    // while updates still holds its directories; it is moved from below.
    update::SweepLeftovers(own->root, updates.dirs);
  }
  updates.log = [](const std::string& line) { LogLine("update", line); };

  ServiceOptions opts;
  opts.clock = clock;
  opts.updates = std::make_shared<update::UpdateOrchestrator>(std::move(updates));
  opts.status_file_path = state_dir + "/velmora-status.json";
  opts.log = service_log;
  halvern::Result<std::unique_ptr<net::NetService>> net_service = net::NetService::Open(
      {net::ChooseDnsBackend({"/etc/resolv.conf", dns_state, routes}), routes, service_log});
  // A failure here is not fatal: opts.net stays null and the helper serves without network
  // operations.
  if (net_service.ok()) {
    opts.net = std::move(*net_service);
  } else {
    LogLine("main", "no network operations: " + net_service.error().Message());
  }
  // Copied before opts is moved into the service. It may be null, so the users of it below test it
  // first.
  const std::shared_ptr<net::NetService> net = opts.net;
  HelperService service(std::move(opts));
  ConnectionLimits limits(policy, clock);
  RequestGate requests;
  Daemon daemon{service, limits, requests};

  // The socket is in hand before recovery and the ready notice, so a helper that can't listen
  // exits without having announced itself.
  int listen_fd = -1;
  if (listen_path.empty()) {
    listen_fd = SocketFromSystemd();
    if (listen_fd < 0) {
      fprintf(stderr, "velmora-helper: no socket from systemd; give --listen PATH\n");
      return 1;
    }
  } else {
    // Read as octal: "0660" becomes read and write for owner and group, nothing for others.
    const mode_t mode = static_cast<mode_t>(std::strtoul(socket_mode.c_str(), nullptr, 8));
    halvern::Result<int> bound = BindSocket(listen_path, mode, gid);
    if (!bound.ok()) {
      fprintf(stderr, "velmora-helper: %s\n", bound.error().Message().c_str());
      return 1;
    }
    listen_fd = *bound;
  }

  // DNS left overridden by an earlier run is put back before the first
  // request, whichever backend this run uses.
  RecoverThenAnnounceReady([&] { net::FileDns({"/etc/resolv.conf", dns_state, routes}).Recover(); });
  // Run by the signal task at shutdown; the captured share keeps the network service alive for it,
  // and a null one makes this a no-op.
  const auto restore_dns = [net] {
    if (net) net->RestoreDns();
  };
  // A device whose last descriptor closed takes its DNS override along.
  std::unique_ptr<RemovedLinks> links;
  // Declared outside the block so that the watch lasts as long as the accept loop. Without a watch
  // the daemon still serves.
  if (net) {
    halvern::Result<std::unique_ptr<RemovedLinks>> watch = RemovedLinks::Watch(net, service);
    if (watch.ok()) {
      links = std::move(*watch);
    } else {
      LogLine("main", "no link watch: " + watch.error().Message());
    }
  }
  LogLine("main", "VelmoraHelper listening on " + (listen_path.empty() ? std::string("systemd's socket") : listen_path));

  // Started only once all that it captures by reference has been built, and before the accept
  // loop, which holds this thread.
  halvern::Task signals =
      halvern::Go("helper-signals", [&] { ShutDownOnSignal(signal_fd, daemon, restore_dns); });
  AcceptLoop(listen_fd, *gid, daemon);
  // Coming back from the accept loop counts as a failure, hence the nonzero code.
  return 1;
}

}  // namespace

// Raises the open file limit for either role, then picks one. The updater flag counts at any
// position, and the updater gets the whole argument list, program name included, to parse by its
// own rules.
int main(int argc, char** argv) {
  halvern::netio::RaiseOpenFileLimit();
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--velmora-update") == 0) {
      return update::StandaloneUpdater(std::vector<std::string>(argv, argv + argc));
    }
  }
  return RunDaemon(argc, argv);
}
