#include "helper/daemon.h"

#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

#include "base/sprintf.h"
#include "net/netio/accept_loop.h"
#include "net/netio/conn.h"
#include "net/netio/fd.h"
#include "runtime/task.h"

namespace velmora::helper {

using halvern::Errorf;

void LogLine(std::string_view category, const std::string& line) {
  std::string s = "velmora-helper[";
  s.append(category);
  s += "]: " + line + "\n";
  fputs(s.c_str(), stderr);
}

std::optional<Peer> AdmittedPeer(int conn, gid_t client_group, std::string* why) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    *why = std::string("no peer credentials: ") + strerror(errno);
    return std::nullopt;
  }
  const std::string who = "uid=" + std::to_string(cred.uid) + " pid=" + std::to_string(cred.pid);
  if (cred.uid == 0) {
    *why = "refused " + who + ": root is not a client";
    return std::nullopt;
  }
  bool member = cred.gid == client_group;
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(conn, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE) {
      groups.clear();
      break;
    }
    groups.resize(glen / sizeof(gid_t) + 1);
  }
  for (gid_t g : groups) member = member || g == client_group;
  if (!member) {
    *why = "refused " + who + ": not in the client group";
    return std::nullopt;
  }
  return Peer{cred.pid, cred.uid, cred.gid};
}

int SocketFromSystemd() {
  if (sd_listen_fds(1) != 1) return -1;
  const int fd = SD_LISTEN_FDS_START;
  return sd_is_socket_unix(fd, SOCK_SEQPACKET, 1, nullptr, 0) > 0 ? fd : -1;
}

halvern::Result<int> BindSocket(const std::string& path, mode_t mode, std::optional<gid_t> group) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return Errorf("socket path %q is not usable", path);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Errorf("%s exists and is not a socket", path);
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: %s", strerror(errno));
  // The socket is made without permissions, so no one connects before its
  // mode and group are set.
  const mode_t old = umask(0777);
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  umask(old);
  if (bound != 0 || (group && chown(path.c_str(), 0, *group) != 0) || chmod(path.c_str(), mode) != 0 ||
      listen(fd, 16) != 0) {
    const int err = errno;
    close(fd);
    return Errorf("listen on %s: %s", path, strerror(err));
  }
  return fd;
}

namespace {

// Whether a request came before the limit (or the peer went, which the read
// then finds).
bool RequestWithin(int conn, halvern::Duration limit) {
  pollfd p{conn, POLLIN, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  for (;;) {
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
    if (n >= 0 || errno != EINTR) return n != 0;
  }
}

}  // namespace

void ServeConnection(int conn, const Peer& peer, Daemon& d) {
  const std::string who = "uid=" + std::to_string(peer.uid) + " connection " + std::to_string(peer.connection);
  for (;;) {
    if (!RequestWithin(conn, d.limits.policy().idle)) {
      LogLine("xpc", "closing " + who + ": no request within the idle limit");
      return;
    }
    halvern::Result<Message> m = ReceiveMessage(conn);
    if (!m.ok()) return;
    if (m->fd >= 0) close(m->fd);  // requests carry no descriptor
    halvern::Result<DecodedRequest> req = DecodeRequest(m->data);
    if (!req.ok()) {
      LogLine("xpc", "closing " + who + ": " + req.error().Message());
      return;
    }
    const bool taken = d.requests.Enter();
    HelperService::Answer a;
    if (req->refused) {
      a.reply = Reply{req->request.id, req->refused, std::nullopt};
    } else if (!taken) {
      a.reply = Reply{req->request.id, HelperError{"HelperService", -3, "the helper is shutting down"}, std::nullopt};
    } else {
      a = d.service.Handle(std::move(req->request), peer);
    }
    // MSG_DONTWAIT: a peer that stops reading loses its connection instead
    // of holding this task.
    const halvern::Error err = SendMessage(conn, EncodeReply(a.reply), a.fd, MSG_DONTWAIT);
    if (a.fd >= 0) close(a.fd);
    if (taken) d.requests.Leave();
    if (err) {
      LogLine("xpc", "dropping " + who + ": " + err.Message());
      return;
    }
  }
}

void TakeConnection(int conn, gid_t client_group, Daemon& d, halvern::TaskGroup& group) {
  std::string why;
  std::optional<Peer> peer = AdmittedPeer(conn, client_group, &why);
  if (!peer) {
    LogLine("xpc", why);
    close(conn);
    return;
  }
  const std::optional<uint64_t> number = d.limits.Admit(peer->uid, &why);
  if (!number) {
    if (!why.empty()) LogLine("xpc", why);
    close(conn);
    return;
  }
  peer->connection = *number;
  LogLine("xpc", "Accepting new connection, pid=" + std::to_string(peer->pid) + " uid=" + std::to_string(peer->uid) +
                     " connection " + std::to_string(*number));
  const auto end = [&d](const Peer& p) {
    if (d.limits.Release(p.uid) > 0) return;
    d.service.UserLeft(p.uid, [&d, uid = p.uid] { return d.limits.Connections(uid) == 0; });
  };
  halvern::Error err = group.TryGo("helper-conn", [conn, p = *peer, &d, end] {
    ServeConnection(conn, p, d);
    close(conn);
    LogLine("xpc", "connection " + std::to_string(p.connection) + " invalidated");
    end(p);
  });
  if (err) {
    LogLine("xpc", "refused uid=" + std::to_string(peer->uid) + ": " + err.Message());
    close(conn);
    end(*peer);
  }
}

void AcceptLoop(int listen_fd, gid_t client_group, Daemon& d) {
  halvern::TaskGroup group;
  halvern::netio::AcceptBackoff backoff("socket", [](std::string_view line) { LogLine("xpc", std::string(line)); });
  for (;;) {
    const int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      // The socket itself is gone; anything else passes.
      const bool gone = err == EBADF || err == EINVAL || err == ENOTSOCK;
      if (!backoff.Retry(gone ? halvern::netio::ErrClosed() : halvern::netio::ErrnoError("accept4", err))) {
        LogLine("xpc", std::string("accept: ") + strerror(err));
        return;
      }
      continue;
    }
    TakeConnection(conn, client_group, d, group);
  }
}

halvern::Result<std::unique_ptr<RemovedLinks>> RemovedLinks::Watch(std::shared_ptr<net::NetService> net,
                                                                   HelperService& service) {
  HV_ASSIGN_OR_RETURN(std::unique_ptr<halvern::rtnl::LinkRemovalWatch> w, halvern::rtnl::LinkRemovalWatch::Open());
  std::unique_ptr<RemovedLinks> links(new RemovedLinks(std::move(w)));
  halvern::rtnl::LinkRemovalWatch* watch = links->watch_.get();
  HV_ASSIGN_OR_RETURN(links->task_, halvern::TryGo("helper-links", [watch, net, &service] {
                        while (std::optional<std::vector<halvern::rtnl::LinkRemovalWatch::Removed>> gone =
                                   watch->Wait()) {
                          service.RunOnStrand([&] {
                            for (const auto& r : *gone) net->LinkRemoved(r.ifindex);
                          });
                        }
                      }));
  return links;
}

RemovedLinks::~RemovedLinks() {
  watch_->Stop();
  task_.Join();
}

void RecoverThenAnnounceReady(const std::function<void()>& recover) {
  recover();
  sd_notify(0, "READY=1");
}

int BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC);
}

void ShutDown(Daemon& d, const std::function<void()>& restore) {
  // The requests already taken run to their replies first: one of them may
  // be an override the restore must then undo.
  d.requests.CloseAndDrain();
  d.service.RunOnStrand(restore);
}

void ShutDownOnSignal(int signal_fd, Daemon& d, const std::function<void()>& restore) {
  signalfd_siginfo info{};
  while (read(signal_fd, &info, sizeof(info)) != sizeof(info)) {
  }
  LogLine("main", "received signal " + std::to_string(info.ssi_signo) + " — shutting down cleanly");
  ShutDown(d, restore);
  fflush(nullptr);
  // Other tasks may be mid-connection; nothing of theirs must run down.
  _exit(0);
}

}  // namespace velmora::helper
