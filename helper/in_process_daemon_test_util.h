// File: helper/in_process_daemon_test_util.h
//
// The daemon's pieces run in this process, serving a socket in a directory
// of the test's with the route log beside it, in the network namespace of
// the calling thread; and clients of other users, whose connected sockets
// children open under those users' ids and pass back.
#pragma once

#include <grp.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "helper/daemon.h"
#include "helper/net/dns_backend.h"
#include "helper/net/net_service.h"
#include "helper/route_log.h"
#include "host/shared/helper_protocol.h"
#include "qvtime/clock.h"
#include "runtime/task.h"

namespace velmora::helper::daemontest {

inline constexpr gid_t kClientGroup = 64996;

struct ServeOptions {
  std::filesystem::path dir;  // helper.sock, log/route.log
  // The DNS backend, given the route log.
  std::function<std::unique_ptr<net::DnsBackend>(net::LogFn)> dns;
  ConnectionPolicy policy;
};

// A socket connected to path by a child running as uid, with the client
// group alone; -1 when that failed.
inline int ConnectAs(const std::string& path, uid_t uid) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const pid_t pid = fork();
  if (pid == 0) {
    // Nothing that allocates or locks here: the parent may have other threads.
    const gid_t groups[] = {kClientGroup};
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (setgroups(1, groups) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      _exit(1);
    }
    // Sending allocates nothing on success.
    _exit(SendMessage(pair[1], "x", s) ? 2 : 0);
  }
  close(pair[1]);
  halvern::Result<Message> m = ReceiveMessage(pair[0]);
  close(pair[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return m.ok() ? m->fd : -1;
}

// One call: the error's message, "" on success; *fd gets a descriptor sent.
inline std::string Call(int sock, Op op, nlohmann::json args = nlohmann::json::object(), int* fd = nullptr) {
  if (SendMessage(sock, EncodeRequest(Request{1, op, std::move(args)}))) return "<send>";
  halvern::Result<Message> m = ReceiveMessage(sock);
  if (!m.ok()) return "<closed>";
  halvern::Result<Reply> r = DecodeReply(m->data);
  if (!r.ok()) return "<malformed>";
  if (fd != nullptr) {
    *fd = m->fd;
  } else if (m->fd >= 0) {
    close(m->fd);
  }
  return r->error ? r->error->message : "";
}

// The name of a TUN device's descriptor.
inline std::string TunName(int fd) {
  ifreq ifr{};
  return ioctl(fd, TUNGETIFF, &ifr) == 0 ? ifr.ifr_name : "";
}

// Serves until body returns, then stops accepting and waits for the
// connections to end (body closes its clients first).
inline halvern::Error ServeHere(const ServeOptions& opts, const std::function<void(Daemon&, net::NetService&)>& body) {
  const std::string log_dir = (opts.dir / "log").string();
  mkdir(log_dir.c_str(), 0755);
  auto clock = std::make_shared<halvern::qvtime::StdClock>();
  auto route_log = std::make_shared<RouteLog>(log_dir, clock);
  const net::LogFn routes = [route_log](const std::string& line) { route_log->Append(line); };
  const net::LogFn service_log = [](const std::string& line) { LogLine("service", line); };
  HV_ASSIGN_OR_RETURN(std::unique_ptr<net::NetService> opened,
                      net::NetService::Open({opts.dns(routes), routes, service_log}));
  const std::shared_ptr<net::NetService> net = std::move(opened);
  ServiceOptions so;
  so.clock = clock;
  so.status_file_path = (opts.dir / "status.json").string();
  so.log = service_log;
  so.net = net;
  HelperService service(std::move(so));
  ConnectionLimits limits(opts.policy, clock);
  RequestGate requests;
  Daemon d{service, limits, requests};
  HV_ASSIGN_OR_RETURN(std::unique_ptr<RemovedLinks> links, RemovedLinks::Watch(net, service));
  HV_ASSIGN_OR_RETURN(const int listen_fd, BindSocket((opts.dir / "helper.sock").string(), 0666, kClientGroup));
  HV_ASSIGN_OR_RETURN(halvern::Task accepting,
                      halvern::TryGo("test-accept", [&] { AcceptLoop(listen_fd, kClientGroup, d); }));
  body(d, *net);
  shutdown(listen_fd, SHUT_RDWR);
  accepting.Join();
  close(listen_fd);
  return halvern::Error();
}

}  // namespace velmora::helper::daemontest
