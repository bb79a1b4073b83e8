/*
 * Builds five network namespaces joined by veth links (two hosts, their routers and a middle one
 * with the relay) and runs node processes in them. Build lays links, routes and nftables chains in
 * that order, and later calls edit those chains by name. A node learns of its peer from a
 * rewritten map file followed by SIGHUP, and answers through a status file whose Seq tells a new
 * report from an old one. Cut, SetMasquerade, SetWanAddress and StopRelay change the shared world
 * in place, and Reset takes it back for the next pair.
 */
#include "wgengine/magicsock/nattest/nat_world.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/sprintf.h"
#include "build_paths.h"

namespace halvern::magicsock::nattest {
namespace {

// Fixed, so a restarted relay is where the nodes' relay map says: the
// internet namespace is the world's own.
constexpr const char* kRelayTLSPort = "443";
constexpr const char* kRelayHTTPPort = "80";
constexpr const char* kGatewayA = "203.0.113.254";
constexpr const char* kGatewayB = "198.51.100.254";
// Router A reaches this address by its default route: the internet namespace accepts packets for
// its own addresses on either link.
constexpr const char* kRelayAddr = kGatewayB;

}  // namespace

std::string Node::Status() {
  const std::string old = Field(ReadWhole(status), "Seq");
  // With no Seq on file the node may not handle the signal yet, and an unhandled SIGUSR1 ends a
  // process.
  if (!old.empty()) kill(proc.pid(), SIGUSR1);
  // Polled closely: the waits of the tests ask for many statuses.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::string s = ReadWhole(status);
  // An empty Seq means no complete status was read, so it counts as not ready. With 4 on file
  // before the signal, the loop ends at the first other value, such as 5.
  for (std::string seq = Field(s, "Seq"); (seq.empty() || seq == old) && Clock::now() < deadline;
       seq = Field(s, "Seq")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    s = ReadWhole(status);
  }
  return s;
}

void Node::Stop(bool keep_log) {
  // The process ends first, so it cannot write its status again after the unlink.
  proc.Stop();
  for (const std::string& f : {netmap, status}) {
    if (!f.empty()) unlink(f.c_str());
  }
  if (log.empty()) return;
  if (keep_log) std::printf("node log: %s\n", log.c_str());
  else unlink(log.c_str());
}

std::string World::Unavailable() { return nstest::Unavailable({"nft", "python3", "sysctl", "ss", "nc"}); }

Result<std::unique_ptr<World>> World::Create() {
  std::unique_ptr<World> w(new World);
  HV_RETURN_IF_ERROR(w->Build());
  return w;
}

World::~World() {
  // Stopped before its directory goes, so it writes nothing into a tree being removed. The
  // namespaces are members and outlive this body.
  relay_.Stop();
  if (!relay_dir_.empty()) std::filesystem::remove_all(relay_dir_);
}

Error World::Build() {
  // Every namespace and interface name is built from this suffix, so it comes first.
  sfx_ = nstest::UniqueSuffix();
  for (auto [slot, name] : {std::pair{&a_, "a"}, {&b_, "b"}, {&ra_, "ra"}, {&rb_, "rb"}, {&inet_, "inet"}}) {
    HV_ASSIGN_OR_RETURN(auto ns, nstest::Namespace::Create(std::string("nat-") + name + "-" + sfx_));
    slot->emplace(std::move(ns));
  }
  HV_RETURN_IF_ERROR(Link(*a_, "10.31.1.2/24", *ra_, "10.31.1.1/24", "la"));
  HV_RETURN_IF_ERROR(Link(*b_, "10.31.2.2/24", *rb_, "10.31.2.1/24", "lb"));
  HV_RETURN_IF_ERROR(Link(*ra_, std::string(kWanA) + "/24", *inet_, std::string(kGatewayA) + "/24", "wa"));
  HV_RETURN_IF_ERROR(Link(*rb_, std::string(kWanB) + "/24", *inet_, std::string(kGatewayB) + "/24", "wb"));
  // Routes follow the links because ip refuses a gateway that no connected network covers. The
  // internet namespace gets no route to 10.31.x.x, so a and b are reachable from it only through
  // masqueraded flows.
  HV_RETURN_IF_ERROR(a_->Exec({"ip", "route", "add", "default", "via", "10.31.1.1"}));
  HV_RETURN_IF_ERROR(b_->Exec({"ip", "route", "add", "default", "via", "10.31.2.1"}));
  HV_RETURN_IF_ERROR(ra_->Exec({"ip", "route", "add", "default", "via", kGatewayA}));
  HV_RETURN_IF_ERROR(rb_->Exec({"ip", "route", "add", "default", "via", kGatewayB}));
  for (auto* r : {&*ra_, &*rb_, &*inet_}) {
    HV_RETURN_IF_ERROR(r->Exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
  }
  HV_RETURN_IF_ERROR(Router(Side::kA));
  HV_RETURN_IF_ERROR(Router(Side::kB));
  // The cut between the routers goes here; the relay is the internet's
  // own address, so it stays reachable.
  HV_RETURN_IF_ERROR(inet_->Exec({"nft", "add table ip cut"}));
  // The chain starts empty and lets everything through. Relay traffic ends in this namespace and
  // takes the input hook, so a rule here never meets it.
  HV_RETURN_IF_ERROR(inet_->Exec({"nft", "add chain ip cut between { type filter hook forward priority 0 ; }"}));
  // Every connection attempt to the relay's host is a relay dial: nothing
  // else listens there.
  HV_RETURN_IF_ERROR(inet_->Exec({"nft", "add table ip dials"}));
  HV_RETURN_IF_ERROR(inet_->Exec({"nft", "add chain ip dials in { type filter hook input priority 0 ; }"}));
  for (Side s : {Side::kA, Side::kB}) {
    const std::string name = s == Side::kA ? "a" : "b";
    HV_RETURN_IF_ERROR(inet_->Exec({"nft", "add counter ip dials " + name}));
    // The mask keeps two flags and wants SYN alone, so later packets of a connection do not match;
    // a retransmitted SYN counts again. The arriving interface tells the sides apart, and the
    // counter must exist before the rule names it.
    HV_RETURN_IF_ERROR(inet_->Exec(
        {"nft", "add rule ip dials in iifname \"" + WanPeer(s) + "\" tcp flags & (syn | ack) == syn counter name " + name}));
  }

  char dir[] = "/tmp/nat-relay-XXXXXX";
  if (!mkdtemp(dir)) return Error::New("mkdtemp failed");
  // Set only after mkdtemp has succeeded, as the destructor removes whatever is named here.
  relay_dir_ = dir;
  region_ = relay_dir_ + "/region.json";
  return StartRelay();
}

// A veth pair between x and y, addressed and up; the router's WAN side is
// named <tag><sfx>, the internet's end of it <tag>x<sfx>.
Error World::Link(const nstest::Namespace& x, const std::string& x_addr, const nstest::Namespace& y,
                  const std::string& y_addr, const std::string& tag) const {
  // Tag "la" gives x "lax" and y "la", each plus the suffix. For the "w" tags x is the router, so
  // the swap gives it the plain name that Wan() returns and leaves the "x" name to WanPeer().
  // Linux allows 15 characters in an interface name, which leaves 12 for the suffix.
  std::string xi = tag + "x" + sfx_, yi = tag + sfx_;
  if (tag[0] == 'w') std::swap(xi, yi);
  HV_RETURN_IF_ERROR(
      nstest::Run({"ip", "link", "add", xi, "netns", x.name(), "type", "veth", "peer", "name", yi, "netns", y.name()}));
  HV_RETURN_IF_ERROR(x.Exec({"ip", "addr", "add", x_addr, "dev", xi}));
  HV_RETURN_IF_ERROR(x.Exec({"ip", "link", "set", xi, "up"}));
  HV_RETURN_IF_ERROR(y.Exec({"ip", "addr", "add", y_addr, "dev", yi}));
  return y.Exec({"ip", "link", "set", yi, "up"});
}

// Masquerades outbound, and drops what arrives unasked as home routers do:
// left to the router's own stack, an early ping from the peer would hold
// the port the mapping needs.
Error World::Router(Side s) const {
  const nstest::Namespace& r = router(s);
  HV_RETURN_IF_ERROR(r.Exec({"nft", "add table ip filter"}));
  HV_RETURN_IF_ERROR(r.Exec({"nft", "add chain ip filter in { type filter hook input priority 0 ; }"}));
  // Replies to masqueraded flows are translated back before routing and forwarded, so they do not
  // meet this rule.
  HV_RETURN_IF_ERROR(r.Exec({"nft", "add rule ip filter in iifname \"" + Wan(s) + "\" ct state new drop"}));
  HV_RETURN_IF_ERROR(r.Exec({"nft", "add table ip nat"}));
  HV_RETURN_IF_ERROR(r.Exec({"nft", "add chain ip nat post { type nat hook postrouting priority 100 ; }"}));
  return SetMasquerade(s, false);
}

Error World::SetMasquerade(Side s, bool random_fully) const {
  const nstest::Namespace& r = router(s);
  // Masquerade ends the evaluation of the chain, so a rule added behind the old one would have no
  // effect. Flows already mapped keep their ports, since only a flow's first packet consults a nat
  // chain.
  HV_RETURN_IF_ERROR(r.Exec({"nft", "flush chain ip nat post"}));
  return r.Exec({"nft", "add rule ip nat post oifname \"" + Wan(s) + "\" masquerade" +
                            (random_fully ? " fully-random" : "")});
}

Error World::SetWanAddress(Side s, const std::string& addr) {
  const nstest::Namespace& r = router(s);
  // Flushed rather than replaced: removing a primary address takes its
  // secondaries with it.
  HV_RETURN_IF_ERROR(r.Exec({"ip", "addr", "flush", "dev", Wan(s)}));
  HV_RETURN_IF_ERROR(r.Exec({"ip", "addr", "add", addr + "/24", "dev", Wan(s)}));
  HV_RETURN_IF_ERROR(r.Exec({"ip", "route", "replace", "default", "via", s == Side::kA ? kGatewayA : kGatewayB}));
  // Reset compares this with the first address to see whether the router must move back.
  wan_[int(s)] = addr;
  return Error();
}

void World::StopRelay() { relay_.Stop(); }

Error World::StartRelay() {
  // A region file left by an earlier run would end the wait below at once.
  unlink(region_.c_str());
  HV_ASSIGN_OR_RETURN(relay_, nstest::Process::Start(inet_->ExecArgv(
                                  {DEVNET_ZUZU_PROGRAM, "--state-dir", relay_dir_, "--hostname", "relay.test", "--addr",
                                   kRelayAddr, "--region-id", std::to_string(kRegion), "--tls-port",
                                   kRelayTLSPort, "--http-port", kRelayHTTPPort, "--stun-port", "3478"})));
  // The region file is written once every listener is up.
  if (!TimeUntil(Clock::now(), 20, [&] { return std::filesystem::exists(region_); })) {
    return Error::New("the relay did not start");
  }
  return Error();
}

Result<int64_t> World::RelayDials(Side s) const {
  std::string out;
  HV_RETURN_IF_ERROR(inet_->Exec({"nft", "list", "counter", "ip", "dials", s == Side::kA ? "a" : "b"}, &out));
  const size_t at = out.find("packets ");
  if (at == std::string::npos) return Errorf("no packet count in %q", out);
  // From "packets 3 bytes 180" this skips the eight characters of the word and its space, and
  // stoll stops after the 3. The count is a running total that Reset leaves alone, so callers
  // compare two readings.
  return std::stoll(out.substr(at + 8));
}

Error World::Reset() {
  HV_RETURN_IF_ERROR(Cut(false));
  for (Side s : {Side::kA, Side::kB}) HV_RETURN_IF_ERROR(SetMasquerade(s, false));
  for (Side s : {Side::kA, Side::kB}) {
    const char* first = s == Side::kA ? kWanA : kWanB;
    if (wan_[int(s)] != first) HV_RETURN_IF_ERROR(SetWanAddress(s, first));
  }
  // A relay that is still running keeps its process and connections.
  if (relay_.pid() < 0) HV_RETURN_IF_ERROR(StartRelay());
  return Error();
}

Error World::Cut(bool on) const {
  // One flush also clears the duplicates that repeated Cut(true) calls append.
  if (!on) return inet_->Exec({"nft", "flush chain ip cut between"});
  return inet_->Exec({"nft", "add rule ip cut between meta l4proto udp drop"});
}

Error World::StartNode(Node& n, Side side, const std::string& tunnel_ip, uint16_t port, bool relay,
                       const std::vector<std::string>& env) const {
  n.ns = &ns(side);
  n.tunnel_ip = tunnel_ip;
  // The interface, map and status names depend on the side alone, so a side holds one running node
  // at a time. Only the log name carries the port.
  const std::string ifname = std::string("nt") + (side == Side::kA ? "a" : "b") + sfx_;
  n.netmap = "/tmp/" + n.ns->name() + ".netmap";
  n.status = "/tmp/" + n.ns->name() + ".status";
  std::ofstream(n.netmap) << "[]";
  // A former node's status would satisfy the wait below and hand over the wrong keys.
  unlink(n.status.c_str());
  n.log = Sprintf("/tmp/%s-%d.log", n.ns->name(), port);
  // The shell takes the log path as $0 and the rest as "$@". It becomes env, and env becomes the
  // node, so neither stays behind to catch the node's signals.
  std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>\"$0\"", n.log, "env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {MAGICSOCK_NODE, "--tun=" + ifname, "--port=" + std::to_string(port),
                           "--netmap=" + n.netmap, "--status=" + n.status});
  if (relay) argv.push_back("--relay=" + region_);
  HV_ASSIGN_OR_RETURN(n.proc, nstest::Process::Start(n.ns->ExecArgv(argv)));
  std::string st;
  if (!TimeUntil(Clock::now(), 20, [&] { return !Field(st = ReadWhole(n.status), "Seq").empty(); })) {
    return Errorf("node in %s wrote no status", n.ns->name());
  }
  n.node_key = Field(st, "NodeKey");
  n.disco_key = Field(st, "DiscoKey");
  // The node creates the TUN interface, so addressing waits for its first status. The /24 also
  // routes the peer's tunnel address here.
  HV_RETURN_IF_ERROR(n.ns->Exec({"ip", "addr", "add", tunnel_ip + "/24", "dev", ifname}));
  return n.ns->Exec({"ip", "link", "set", ifname, "up"});
}

Error World::StartRelayedPair(Node& a, Node& b, uint16_t port, const std::vector<std::string>& env) const {
  HV_RETURN_IF_ERROR(StartNode(a, Side::kA, kTunnelA, port, true, env));
  HV_RETURN_IF_ERROR(StartNode(b, Side::kB, kTunnelB, port, true, env));
  // Each map needs the other node's keys, which StartNode fills in, so both nodes start before
  // either introduction.
  Introduce(a, b);
  Introduce(b, a);
  return Error();
}

void World::Introduce(Node& n, const Node& peer, const std::string& endpoint) {
  // The temporary stream closes at the end of this statement, so the map is complete before
  // SIGHUP. It replaces the whole map, leaving this peer as the only entry; without an endpoint
  // the list is [].
  std::ofstream(n.netmap) << Sprintf(
      "[{\"ID\":1,\"Key\":%q,\"DiscoKey\":%q,\"Addresses\":[\"%s/32\"],\"Endpoints\":[%s],\"HomeZUZU\":%d}]",
      peer.node_key, peer.disco_key, peer.tunnel_ip, endpoint.empty() ? "" : "\"" + endpoint + "\"", kRegion);
  kill(n.proc.pid(), SIGHUP);
}

}  // namespace halvern::magicsock::nattest
