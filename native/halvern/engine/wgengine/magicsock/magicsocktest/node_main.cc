// magicsock-node: a test-only node. Our WireGuard device on a Linux TUN over
// a magic socket, its peers read from a network-map file.
//
//   magicsock-node --tun=NAME --port=N --netmap=FILE --status=FILE [--relay=FILE]
//
// The network-map file is a JSON list of nodes (ID, Key, DiscoKey,
// Addresses, Endpoints, HomeZUZU); each peer's addresses are its allowed
// IPs. The relay file holds one relay region (JSON), the whole relay map;
// with it the node learns its own endpoints by STUN. The node
// key and disco key are new each run. The node writes its status (JSON, one
// file replaced whole: its peers' paths, its own advertised endpoints and its
// metrics) at start and on SIGUSR1, reads the network map again on SIGHUP,
// and ends on SIGTERM or SIGINT. Log lines go to stderr.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "atomicfile/atomicfile.h"
#include "net/netns/netns.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/linux_tun.h"
#include "types/wire/codec.h"
#include "util/cli/cli.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

struct Flags {
  std::string tun, netmap, status, relay;
  int port = 0;
};

// Fills `f`; the exit status when the program is to end (after --help, or
// for a usage error).
std::optional<int> ParseFlags(int argc, char** argv, Flags& f) {
  cli::Parser p("magicsock-node", "A test-only node: our WireGuard device on a Linux TUN over a magic socket.");
  p.String("--tun", "NAME", "the TUN device to make", &f.tun).Required();
  p.Int("--port", "N", "the magic socket's UDP port (0: any free one)", &f.port, 0, 65535);
  p.String("--netmap", "FILE", "the network map (JSON list of nodes)", &f.netmap).Required();
  p.String("--status", "FILE", "where the node writes its status", &f.status).Required();
  p.String("--relay", "FILE", "one relay region (JSON), the whole relay map", &f.relay);
  return p.Parse(argc, argv);
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Errorf("cannot read %s", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Node {
 public:
  Error Start(const Flags& f) {
    flags_ = f;
    Options o;
    o.EventBus = eventbus::Bus::New();
    o.Logf = logger::FromLines([](std::string_view l) {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      fprintf(stderr, "%ld.%03ld %.*s\n", long(ts.tv_sec), ts.tv_nsec / 1000000, int(l.size()), l.data());
    });
    o.NetMon = netmon::Monitor::NewStatic();
    o.Port = static_cast<uint16_t>(f.port);
    HV_ASSIGN_OR_RETURN(conn_, Conn::New(o));
    conn_->SetPrivateKey(priv_);
    if (!f.relay.empty()) HV_RETURN_IF_ERROR(LoadRelayMap(f.relay));
    HV_ASSIGN_OR_RETURN(auto tun, wireguard::LinuxTun::Create(f.tun, 1280));
    dev_ = wireguard::Device::New(tun, conn_->Bind(), wireguard::DeviceLogger{}, {});
    dev_->SetPriorityMessageFunc(conn_->PriorityMessageHook());
    HV_RETURN_IF_ERROR(dev_->SetPrivateKey(priv_.Raw32()));
    return dev_->Up();
  }

  Error LoadRelayMap(const std::string& path) {
    HV_ASSIGN_OR_RETURN(std::string text, ReadFile(path));
    corvcfg::ZUZURegion region;
    HV_RETURN_IF_ERROR(wire::Unmarshal(text, &region));
    auto m = std::make_shared<corvcfg::ZUZUMap>();
    m->Regions.emplace()[region.RegionID] = std::move(region);
    conn_->SetZUZUMap(m);
    return Error();
  }

  // Reads the network map; a bad file changes nothing.
  Error LoadNetmap() {
    HV_ASSIGN_OR_RETURN(std::string text, ReadFile(flags_.netmap));
    std::vector<corvcfg::Node> nodes;
    HV_RETURN_IF_ERROR(wire::Unmarshal(text, &nodes));
    std::vector<corvcfg::NodeView> peers;
    for (auto& n : nodes) peers.emplace_back(std::move(n));
    conn_->SetNetworkMap({}, peers);
    for (const auto& n : peers) {
      if (known_.count(n->Key.UntypedHexString())) continue;
      HV_ASSIGN_OR_RETURN(auto wp, dev_->NewPeer(n->Key.Raw32()));
      std::vector<netip::Prefix> allowed;
      if (n->Addresses) allowed.assign(n->Addresses->begin(), n->Addresses->end());
      wp->SetAllowedIPs(allowed);
      HV_ASSIGN_OR_RETURN(auto ep, conn_->ParseEndpoint(n->Key.UntypedHexString()));
      wp->SetEndpoint(ep);
      known_[n->Key.UntypedHexString()] = n->Key;
    }
    return Error();
  }

  Error WriteStatus() {
    // Seq tells a reader that asked for a fresh status that it has it.
    std::string s = Sprintf("{\"Seq\":%d,\"NodeKey\":%q,\"DiscoKey\":%q,\"Port\":%d,\"Peers\":{", ++seq_,
                            priv_.Public().String(), conn_->DiscoPublicKey().String(), conn_->LocalPort());
    bool first = true;
    for (const auto& [hex, k] : known_) {
      auto ep = conn_->EndpointForNodeKey(k);
      if (!ep) continue;
      AddrQuality best = ep->BestAddr();
      s += Sprintf("%s%q:{\"BestAddr\":%q,\"Trusted\":%t}", first ? "" : ",", k.String(),
                   best.addr.IsValid() ? best.addr.String() : "", ep->BestAddrTrusted(conn_->MonoNow()));
      first = false;
    }
    // What the node would advertise to its peers, as its last report had it.
    s += "},\"Endpoints\":[";
    first = true;
    for (const auto& e : conn_->LastEndpoints()) {
      s += Sprintf("%s%q", first ? "" : ",", e.Addr.String());
      first = false;
    }
    s += "],\"Metrics\":{";
    first = true;
    auto add = [&](std::string_view name, int64_t v) {
      s += Sprintf("%s%q:%d", first ? "" : ",", name, v);
      first = false;
    };
    for (const auto& [name, c] : conn_->metrics().Named()) add(name, c->load());
    for (const auto& [name, c] : conn_->disco_metrics().Named()) add(name, c->load());
    s += "}}\n";
    return atomicfile::WriteFile(flags_.status, s, 0644);
  }

  void Close() {
    if (dev_) dev_->Close();
    if (conn_) conn_->Close();
  }

 private:
  Flags flags_;
  key::NodePrivate priv_ = key::NewNode();
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<wireguard::Device> dev_;
  std::map<std::string, key::NodePublic> known_;
  int seq_ = 0;
};

int Main(int argc, char** argv) {
  Flags flags;
  if (std::optional<int> exit = ParseFlags(argc, argv, flags)) return *exit;
  // Every task started from here on inherits the blocked set: only this
  // one takes the signals.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGUSR1, SIGTERM, SIGINT}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Namespaced test networks have no uplink to pin sockets to.
  netns::SetDisableBindConnToInterface(logger::Discard, true);

  Node node;
  auto fail = [&](const Error& err) {
    fprintf(stderr, "magicsock-node: %s\n", err.Message().c_str());
    node.Close();
    return 1;
  };
  if (Error err = node.Start(flags)) return fail(err);
  if (Error err = node.LoadNetmap()) return fail(err);
  if (Error err = node.WriteStatus()) return fail(err);
  for (;;) {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig == SIGTERM || sig == SIGINT) break;
    Error err = sig == SIGHUP ? node.LoadNetmap() : node.WriteStatus();
    if (err) fprintf(stderr, "magicsock-node: %s\n", err.Message().c_str());
  }
  node.Close();
  return 0;
}

}  // namespace
}  // namespace halvern::magicsock

int main(int argc, char** argv) { return halvern::magicsock::Main(argc, argv); }
