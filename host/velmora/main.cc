// velmora-host: a small Linux host of the bridge. It starts the engine, prints
// every status document on its own line and reads line commands from
// standard input:
//   status     print the current status document
//   logs N     print the log lines after sequence number N
//   down       stop the engine
//   up         start it again with the same arguments
//   peers, self                    the peer and self documents
//   ping NAME|IP [MS]              a peer by mesh address, host name or FQDN
//   exit [ID]                      select an exit node (none: clear)
//   advertise-exit on|off          offer this node as exit node
//   routes [CIDR,...]              advertise subnet routes (none: withdraw)
//   accept-routes on|off           use the routes peers advertise
//   files                          the received files that wait
//   send PEER-ID PATH [NAME]       send a file with Corvdrop
//   accept NAME PATH               save a waiting file
//   sysproxy on HOST:PORT | off    point the desktop's proxy settings here
//   forward PEER PORT [LOCALPORT]  a loopback port relayed to PEER:PORT
//   unforward TOKEN                close a port or ingress forward
//   forwards                       the open forwards
//   ingress MESHPORT LOCALPORT [udp]  expose 127.0.0.1:LOCALPORT on a mesh port
//   proxy start [MODE] [ADDR] | stop | status   the local SOCKS5/HTTP proxy
//   expose-loopback PORT...        loopback ports peers may reach (none: no more)
//   exec on|off|status             the remote shell server on mesh port 41641
//   desk on|off|status             the desk host (remote desktop of this device)
//   desk viewers | kick N          who watches this desktop; end session N (its device waits 1 min)
//   msg send PEER TEXT | drain     leave a one-line message on PEER; the received ones
//   sftp on [rw] [ROOT] | off | status | writable on|off
//                                  the remote files server on mesh port 41643
//   sftp ls PEER [PATH] | get PEER REMOTE LOCAL | put PEER LOCAL REMOTE
//                                  another device's remote files
//   wake MAC                       wake a sleeping device through the user's other devices
// Each prints the bridge's JSON answer on its own line. At the end of input
// it stops the engine and exits.
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "halvern/bridge/capi/halvern.h"
#include "routes.h"
#include "util/cli/cli.h"

namespace {

struct Options {
  std::string state, control, control_ca, authkey, hostname;
  int32_t tun_fd = -1;
  int32_t mtu = 0;
  bool native = false;
};

std::mutex g_out_mu;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> l(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Take(char* s) {
  std::string out = s != nullptr ? s : "";
  HalvernFree(s);
  return out;
}

// The value of "key":"..." in a flat document (no escapes in the values
// read here: states and addresses).
std::string Field(const std::string& doc, const std::string& key) {
  const std::string pat = "\"" + key + "\":\"";
  size_t at = doc.find(pat);
  if (at == std::string::npos) return "";
  at += pat.size();
  size_t end = doc.find('"', at);
  return end == std::string::npos ? "" : doc.substr(at, end - at);
}

struct Host {
  HalvernBridge* b = nullptr;
  Options opts;
  std::atomic<bool> configured{false};
};

void OnStatus(void* ctx, const char* doc) {
  auto* h = static_cast<Host*>(ctx);
  std::string d = doc;
  Print(d);
  if (!h->opts.native || Field(d, "state") != "Running" || h->configured.exchange(true)) return;
  // The privileged helper's work, once the node has its addresses.
  std::string dev = Take(HalvernBridgeTunName(h->b));
  std::string err = ConfigureTunNetwork(dev, Field(d, "ipv4"), Field(d, "ipv6"));
  if (!err.empty()) std::fprintf(stderr, "velmora-host: configure %s: %s\n", dev.c_str(), err.c_str());
}

bool Start(Host& h) {
  h.configured = false;
  char* err = nullptr;
  if (!HalvernBridgeUpWithTUN(h.b, h.opts.control.c_str(), h.opts.authkey.c_str(), h.opts.hostname.c_str(),
                              h.opts.tun_fd, h.opts.mtu, &err)) {
    std::fprintf(stderr, "velmora-host: up: %s\n", Take(err).c_str());
    return false;
  }
  return true;
}

void Stop(Host& h) {
  char* err = nullptr;
  if (!HalvernBridgeDown(h.b, &err)) std::fprintf(stderr, "velmora-host: down: %s\n", Take(err).c_str());
}

// The mesh address of the peer whose host name or FQDN is `name`; `name`
// itself when it is none.
std::string ResolvePeer(HalvernBridge* b, const std::string& name) {
  nlohmann::json peers = nlohmann::json::parse(Take(HalvernBridgePeers(b)), nullptr, false);
  if (!peers.is_array()) return name;
  for (const nlohmann::json& p : peers) {
    if (!p.is_object()) continue;
    if (p.value("hostname", "") == name || p.value("fqdn", "") == name) {
      std::string ip = p.value("ipv4", "");
      return ip.empty() ? p.value("ipv6", "") : ip;
    }
  }
  return name;
}

// "sftp ...": the remote files server's switches and the client's list and
// transfers ("files" is the Corvdrop inbox).
void RunSftpCommand(Host& h, std::istringstream& in) {
  std::string sub, a, b, c;
  in >> sub;
  if (sub == "on") {
    in >> a;
    const bool rw = a == "rw";
    if (!rw) b = a;
    else in >> b;
    Print(Take(HalvernBridgeEnableMeshFS(h.b, true, rw, b.c_str())));
  } else if (sub == "off") {
    Print(Take(HalvernBridgeEnableMeshFS(h.b, false, false, "")));
  } else if (sub == "status") {
    Print(Take(HalvernBridgeMeshFSStatus(h.b)));
  } else if (sub == "writable") {
    in >> a;
    Print(Take(HalvernBridgeSetMeshFSWritable(h.b, a == "on")));
  } else if (sub == "ls") {
    in >> a >> b;
    Print(Take(HalvernBridgeSftpList(h.b, ResolvePeer(h.b, a).c_str(), b.c_str(), 0, 0)));
  } else if (sub == "get" || sub == "put") {
    in >> a >> b >> c;
    static std::atomic<int> next_id{0};
    const std::string id = "cli-" + std::to_string(++next_id);
    const std::string peer = ResolvePeer(h.b, a);
    Print(Take(sub == "get" ? HalvernBridgeSftpDownload(h.b, peer.c_str(), b.c_str(), c.c_str(), id.c_str(), 0, 0)
                            : HalvernBridgeSftpUpload(h.b, peer.c_str(), b.c_str(), c.c_str(), id.c_str(), 0, 0)));
  } else {
    std::fprintf(stderr,
                 "velmora-host: usage: sftp on [rw] [ROOT]|off|status|writable on|off|ls PEER [PATH]|"
                 "get PEER REMOTE LOCAL|put PEER LOCAL REMOTE\n");
  }
}

// A bridge command; false when `cmd` is none of them.
bool RunCommand(Host& h, const std::string& cmd, std::istringstream& in) {
  std::string a, b, c;
  if (cmd == "peers") {
    Print(Take(HalvernBridgePeers(h.b)));
  } else if (cmd == "self") {
    Print(Take(HalvernBridgeSelfStatus(h.b)));
  } else if (cmd == "ping") {
    int32_t ms = 0;
    in >> a >> ms;
    Print(Take(HalvernBridgePing(h.b, ResolvePeer(h.b, a).c_str(), ms)));
  } else if (cmd == "exit") {
    in >> a;
    Print(Take(HalvernBridgeSetExitNode(h.b, a.c_str())));
  } else if (cmd == "advertise-exit") {
    in >> a;
    Print(Take(HalvernBridgeSetAdvertiseExitNode(h.b, a == "on")));
  } else if (cmd == "routes") {
    std::getline(in, a);
    Print(Take(HalvernBridgeSetAdvertiseRoutes(h.b, a.c_str())));
  } else if (cmd == "accept-routes") {
    in >> a;
    Print(Take(HalvernBridgeSetAcceptRoutes(h.b, a == "on")));
  } else if (cmd == "files") {
    Print(Take(HalvernBridgeCorvdropIncoming(h.b)));
  } else if (cmd == "send") {
    in >> a >> b >> c;
    Print(Take(HalvernBridgeCorvdropSend(h.b, a.c_str(), b.c_str(), c.c_str())));
  } else if (cmd == "accept") {
    in >> a >> b;
    Print(Take(HalvernBridgeCorvdropAccept(h.b, a.c_str(), b.c_str())));
  } else if (cmd == "sysproxy") {
    in >> a >> b;
    Print(Take(HalvernBridgeSetSystemProxy(h.b, a == "on", b.c_str())));
  } else if (cmd == "forward") {
    int32_t port = 0, local = 0;
    in >> a >> port >> local;
    Print(Take(HalvernBridgeOpenPortForward(h.b, ResolvePeer(h.b, a).c_str(), port, local)));
  } else if (cmd == "unforward") {
    in >> a;
    Print(Take(HalvernBridgeClosePortForward(h.b, a.c_str())));
  } else if (cmd == "forwards") {
    Print(Take(HalvernBridgeActiveForwardsJSON(h.b)));
  } else if (cmd == "ingress") {
    int32_t mesh = 0, local = 0;
    in >> mesh >> local >> a;
    Print(Take(a == "udp" ? HalvernBridgeOpenIngressUDPForward(h.b, mesh, local)
                          : HalvernBridgeOpenIngressForward(h.b, mesh, local)));
  } else if (cmd == "proxy") {
    in >> a >> b >> c;
    if (a == "start") {
      Print(Take(HalvernBridgeStartProxy(h.b, b.c_str(), c.c_str())));
    } else if (a == "stop") {
      Print(Take(HalvernBridgeStopProxy(h.b)));
    } else {
      Print(Take(HalvernBridgeProxyStatus(h.b)));
    }
  } else if (cmd == "exec") {
    in >> a;
    if (a == "on" || a == "off") {
      Print(Take(HalvernBridgeEnableMeshExec(h.b, a == "on")));
    } else {
      Print(Take(HalvernBridgeMeshExecStatus(h.b)));
    }
  } else if (cmd == "msg") {
    in >> a;
    if (a == "send") {
      in >> b;
      std::getline(in >> std::ws, c);
      Print(Take(HalvernBridgeMeshMsgSend(h.b, ResolvePeer(h.b, b).c_str(), c.c_str(), 0)));
    } else {
      Print(Take(HalvernBridgeMeshMsgDrain(h.b)));
    }
  } else if (cmd == "sftp") {
    RunSftpCommand(h, in);
  } else if (cmd == "wake") {
    in >> a;
    Print(Take(HalvernBridgeWakePeer(h.b, a.c_str())));
  } else if (cmd == "expose-loopback") {
    nlohmann::json ports = nlohmann::json::array();
    int32_t p = 0;
    while (in >> p) ports.push_back(p);
    Print(Take(HalvernBridgeSetLoopbackExposure(h.b, ports.dump().c_str())));
  } else if (cmd == "desk") {
    in >> a;
    if (a == "on" || a == "off") {
      Print(Take(HalvernBridgeEnableDeskStream(h.b, a == "on")));
    } else if (a == "status") {
      Print(Take(HalvernBridgeDeskStreamStatus(h.b)));
    } else if (a == "viewers") {
      Print(Take(HalvernBridgeDeskStreamViewers(h.b)));
    } else if (int32_t n = 0; a == "kick" && in >> n) {
      Print(Take(HalvernBridgeDeskStreamKick(h.b, n)));
    } else {
      std::fprintf(stderr, "velmora-host: usage: desk on|off|status|viewers|kick N\n");
    }
  } else {
    return false;
  }
  return true;
}

// N of "fd:N"; -1 for anything else.
int DescriptorSpec(const std::string& v) {
  if (!v.starts_with("fd:")) return -1;
  int fd = -1;
  const auto [end, ec] = std::from_chars(v.data() + 3, v.data() + v.size(), fd);
  return ec == std::errc() && end == v.data() + v.size() && fd >= 0 ? fd : -1;
}

// Fills `o`; the exit status when the program is to end (after --help, or
// for a usage error).
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
  halvern::cli::Parser p("velmora-host",
                         "A small Linux host of the bridge: status documents on standard output, line commands on "
                         "standard input.");
  p.String("--state", "DIR", "the bridge's state directory", &o.state);
  p.String("--control", "URL", "the coordination server", &o.control).Required();
  p.String("--control-ca", "PEM", "a file of extra root certificates for the coordination server", &o.control_ca);
  p.String("--authkey", "KEY", "the auth key to log in with", &o.authkey);
  p.String("--hostname", "NAME", "the node's host name", &o.hostname);
  p.Value("--tun", "none|native|fd:N", "userspace networking, a TUN device of its own or an open one", "none",
          [&](const std::string& v) -> halvern::Error {
            const int fd = DescriptorSpec(v);
            if (v != "none" && v != "native" && fd < 0) {
              return halvern::Error::New("want none, native or fd:N, got \"" + v + "\"");
            }
            o.native = v == "native";
            o.tun_fd = o.native ? HalvernTUNFdNative : fd;
            return halvern::Error();
          });
  p.Int("--mtu", "N", "the TUN device's MTU; 0: the bridge's default", &o.mtu);
  return p.Parse(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  Host h;
  Options& o = h.opts;
  if (std::optional<int> exit = ParseOptions(argc, argv, o)) return *exit;

  h.b = HalvernNewBridge(o.state.c_str());
  if (h.b == nullptr) return 1;
  if (!o.control_ca.empty()) {
    std::ifstream f(o.control_ca);
    if (!f) {
      std::fprintf(stderr, "velmora-host: cannot read %s\n", o.control_ca.c_str());
      return 1;
    }
    std::stringstream pem;
    pem << f.rdbuf();
    HalvernBridgeSetExtraRootCAs(h.b, pem.str().c_str());
  }
  HalvernStatusListener l{&h, OnStatus, nullptr};
  HalvernBridgeSetListener(h.b, &l);
  int rc = Start(h) ? 0 : 1;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) continue;
    if (cmd == "status") {
      Print(Take(HalvernBridgeStatus(h.b)));
    } else if (cmd == "logs") {
      long long after = 0;
      in >> after;
      Print(Take(HalvernBridgeLogs(h.b, after)));
    } else if (cmd == "down") {
      Stop(h);
    } else if (cmd == "up") {
      Start(h);
    } else if (RunCommand(h, cmd, in)) {
    } else {
      std::fprintf(stderr, "velmora-host: unknown command %s\n", cmd.c_str());
    }
  }
  Stop(h);
  // The listener points at this frame: take it away before leaving.
  HalvernBridgeSetListener(h.b, nullptr);
  std::fflush(stdout);
  return rc;
}
