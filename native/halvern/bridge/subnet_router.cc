/*
 * Decides what happens to mesh TCP flows that no other listener takes, and carries the accepted
 * ones to loopback or the LAN. The fallback handler asks routeFallback for a target, and an empty
 * target declines the flow; forwardToLAN then dials the target and relays until the flow ends.
 * Loopback ports are reachable only when listed by SetLoopbackExposure, which saves the list to a
 * file for later loading. The port list, the advertised routes and the node's own addresses are
 * read under the bridge's mutex.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "halvern/bridge/forward.h"
#include "halvern/bridge/proxy.h"
#include "halvern/bridge/punch_keepalive.h"
#include "halvern/bridge/relay.h"
#include "net/netio/socket.h"
#include "net/qvaddr/qvaddr.h"

namespace halvern::bridge {
namespace {

constexpr Duration kLANDial = std::chrono::seconds(5);
constexpr int kDefaultProxyPort = 8015;

// Ports that never reach loopback from the mesh: the local proxy's and the
// port forwards' range.
bool NeverExposed(int port, int proxy_port) {
  return port == kDefaultProxyPort || port == proxy_port || (port >= kFixedPortFirst && port <= kFixedPortLast);
}

// Text that does not parse becomes a discarded value instead of an exception and fails the array
// test. Numbers with a fraction part are refused, even 80.0. The result is sorted and free of
// duplicates: [443,22,443] gives 22, 443.
Result<std::vector<uint16_t>> ParseExposure(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return Error::New("ports must be a JSON array of port numbers");
  std::vector<uint16_t> out;
  for (const auto& v : j) {
    if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > 65535) {
      return Error::New("ports must be a JSON array of port numbers");
    }
    out.push_back(static_cast<uint16_t>(v.get<int64_t>()));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string ExposureDoc(const std::vector<uint16_t>& ports) {
  nlohmann::ordered_json j;
  j["ok"] = true;
  j["ports"] = ports;
  return j.dump();
}

}  // namespace

// Takes no lock itself although it sets guarded fields, so the caller holds the mutex, as
// LoopbackExposureJSON does. A missing or unreadable list leaves the loaded flag unset, and a
// later call tries again.
void Bridge::loadLoopbackExposure(const std::string& dir) {
  std::ifstream f(dir + "/loopback_ports.json", std::ios::binary);
  if (!f) return;
  std::ostringstream ss;
  ss << f.rdbuf();
  Result<std::vector<uint16_t>> ports = ParseExposure(ss.str());
  if (!ports.ok()) return;
  // Barred ports are dropped here and the rest kept, whereas SetLoopbackExposure refuses the whole
  // list. The 0 means the proxy's current port is not tested; routeFallback tests it for each
  // flow.
  std::erase_if(*ports, [](uint16_t p) { return NeverExposed(p, 0); });
  loopback_ports_ = *ports;
  loopback_ports_loaded_ = true;
}

// All or nothing: one barred port refuses the list, and the list in memory changes only after the
// file is in place, so a failed write leaves the old exposure in force.
std::string Bridge::SetLoopbackExposure(const std::string& ports_json) {
  Result<std::vector<uint16_t>> ports = ParseExposure(ports_json);
  auto fail = [](const std::string& e) {
    nlohmann::ordered_json j;
    j["ok"] = false;
    j["error"] = e;
    return j.dump();
  };
  if (!ports.ok()) return fail(ports.error().Message());
  const int proxy_port = proxy_->Port();
  std::string dir = EngineDir();
  for (uint16_t p : *ports) {
    if (NeverExposed(p, proxy_port)) return fail(Sprintf("port %d cannot be exposed", p));
  }
  if (dir.empty()) return fail("no state directory");
  (void)::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/loopback_ports.json";
  const std::string tmp = path + ".tmp";
  // The list goes to a temporary file that is renamed over the real one, so a reader finds the old
  // list or the new one, not a half-written one. A leftover temporary file is truncated, and a
  // symbolic link in its place makes the open fail.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Sprintf("write %s: %s", path, std::strerror(errno)));
  const std::string data = nlohmann::json(*ports).dump();
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // The descriptor is closed first in either case; the rename happens only if both the write and
  // the close succeeded. A short write counts as a failure.
  if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(Sprintf("write %s failed", path));
  }
  {
    MutexLock l(mu_);
    loopback_ports_ = *ports;
    loopback_ports_loaded_ = true;
  }
  userLogf("subnet-router: loopback ports exposed to peers: %v", *ports);
  return ExposureDoc(*ports);
}

std::string Bridge::LoopbackExposureJSON() {
  std::vector<uint16_t> ports;
  const std::string dir = EngineDir();
  {
    MutexLock l(mu_);
    if (!loopback_ports_loaded_ && !dir.empty()) loadLoopbackExposure(dir);
    ports = loopback_ports_;
  }
  return ExposureDoc(ports);
}

std::string Bridge::routeFallback(const netip::AddrPort& dst) {
  // An IPv4 address written as IPv4-mapped IPv6 is turned back into IPv4, so it matches the node's
  // own address and the IPv4 routes below.
  const netip::Addr a = dst.addr().Unmap();
  const std::string text = a.String();
  MutexLock l(mu_);
  if ((!corv_ipv4_.empty() && text == corv_ipv4_) || (!corv_ipv6_.empty() && text == corv_ipv6_)) {
    const int proxy_port = proxy_->Port();
    const bool exposed =
        std::find(loopback_ports_.begin(), loopback_ports_.end(), dst.port()) != loopback_ports_.end();
    if (!exposed || NeverExposed(dst.port(), proxy_port)) return "";
    return Sprintf("127.0.0.1:%d", dst.port());
  }
  for (const std::string& r : advertise_routes_) {
    Result<netip::Prefix> p = netip::ParsePrefix(r);
    // A default route would contain any address of its family. Such flows are left to
    // forwardUnclaimed, which answers for the exit offer.
    if (!p.ok() || p->bits() == 0) continue;
    if (p->Contains(a)) return netip::AddrPort(a, dst.port()).String();
  }
  return "";
}

bool Bridge::forwardUnclaimed(const netip::AddrPort& dst) {
  const netip::Addr a = dst.addr().Unmap();
  MutexLock l(mu_);
  // Mesh addresses are held back even while the exit is offered, so a flow to another peer does
  // not leave through this node.
  return advertise_exit_ && !qvaddr::IsCorvaneIP(a);
}

// Blocks until the relay ends and closes the mesh connection on both the failed and the finished
// path.
void Bridge::forwardToLAN(std::shared_ptr<netio::Conn> c, const std::string& target) {
  auto [ctx, cancel] = WithTimeout(Background(), kLANDial);
  Result<netip::AddrPort> ap = netip::ParseAddrPort(target);
  Result<std::shared_ptr<netio::Conn>> lan =
      ap.ok() ? netio::DialTCP(ctx, *ap) : Result<std::shared_ptr<netio::Conn>>(ap.error());
  // The five seconds bound the dial alone; the relay has its own idle limit.
  cancel();
  if (!lan.ok()) {
    backendLogf("subnet-router: dial %s failed: %v", target, lan.error());
    (void)c->Close();
    return;
  }
  userLogf("subnet-router: forwarding corvnet client to LAN %s", target);
  RelayOptions o;
  o.clock = clock_;
  o.idle_limit = std::chrono::minutes(30);
  Relay(c, *lan, std::move(o));
  (void)(*lan)->Close();
  (void)c->Close();
}

void Bridge::registerSubnetRouter(const std::shared_ptr<MeshServer>& srv) {
  // The server's handlers hold the bridge weakly, so they do not keep it alive.
  std::weak_ptr<Bridge> weak = weak_from_this();
  (void)srv->RegisterFallbackTCPHandler(
      [weak](const netip::AddrPort&, const netip::AddrPort& dst) -> std::pair<MeshConnHandler, bool> {
        auto b = weak.lock();
        if (!b) return {nullptr, false};
        std::string target = b->routeFallback(dst);
        if (target.empty()) return {nullptr, false};
        return {[weak, target](std::shared_ptr<netio::Conn> c) {
                  // The bridge may have gone between the decision and the connection; the
                  // connection is then closed here because nobody else will do it.
                  if (auto bb = weak.lock()) {
                    bb->forwardToLAN(std::move(c), target);
                  } else {
                    (void)c->Close();
                  }
                },
                true};
      });
  srv->SetForwardUnclaimedTCP([weak](const netip::AddrPort&, const netip::AddrPort& dst) {
    auto b = weak.lock();
    return b ? b->forwardUnclaimed(dst) : false;
  });
}

std::shared_ptr<PunchKeepalive> Bridge::PunchForTest() {
  MutexLock l(mu_);
  return punch_;
}

void Bridge::startPunch(std::shared_ptr<Run> run) {
  if (!punch_) punch_ = std::make_shared<PunchKeepalive>();
  punch_->Reset();
  // The keep-alive object is reused between runs after a Reset. The task's own copies keep it and
  // the run alive while it works.
  std::shared_ptr<PunchKeepalive> p = punch_;
  tasks_->Go("punch", [this, p, run] { p->Run(run->ctx, *this); });
}

}  // namespace halvern::bridge
