// Sending magic packets and the two request handlers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/sprintf.h"
#include "corvcfg/capability.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "feature/wakeonlan/wakeonlan.h"
#include "hostinfo/hostinfo.h"
#include "qvd/system.h"
#include "types/wire/json.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::wakeonlan {

namespace {

// Takes the error number as an argument, so that errno is read before any other call can change
// it.
Error sysError(std::string_view op, int err) { return Errorf("%s: %s", op, std::strerror(err)); }

// Created on first use and then shared; Init calls it so that the counter exists before the first
// request.
clientmetric::Metric* metricWoL() {
  static clientmetric::Metric* m = clientmetric::NewCounter("peerapi_wol");
  return m;
}

// Sorts only SentTo, so the reply does not depend on the order of the interface map; Errors keep
// the order in which they happened.
void writeResult(httpapi::ResponseWriter& w, wakeResult& res) {
  std::sort(res.SentTo.begin(), res.SentTo.end());
  c2n::writeJSONText(w, marshalWakeResult(res));
}

}  // namespace

Error sendUDPBroadcast(const netip::Addr& src, const std::vector<uint8_t>& packet) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket", errno);
  // The steps below form one if/else chain, so the first failure is the one returned and the
  // socket is closed on every path.
  Error err;
  const int on = 1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  const auto a4 = src.As4();
  // src must be IPv4. Its bytes are already in network order, so they are copied without htonl.
  // The source port stays 0 and the kernel picks one.
  std::memcpy(&from.sin_addr, a4.data(), 4);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kWoLPort);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  // Without this option Linux refuses a send to a broadcast address with EACCES.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
    err = sysError("setsockopt SO_BROADCAST", errno);
  } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) {
    err = Errorf("bind %s: %s", src.String(), std::strerror(errno));
  } else {
    const ssize_t n = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (n < 0) {
      err = Errorf("write udp %s->255.255.255.255:%d: %s", src.String(), kWoLPort, std::strerror(errno));
    } else if (static_cast<size_t>(n) != packet.size()) {
      err = Errorf("short write: %d of %d bytes", n, packet.size());
    }
  }
  ::close(fd);
  return err;
}

// Uses one source address per interface, the first that fits, and goes on after a failure, so res
// can hold both successes and errors. It appends to res, which lets a caller gather several MACs
// in one result.
void sendWoL(const netmon::State& st, const std::vector<uint8_t>& mac, const PacketSender& send, wakeResult& res) {
  for (const auto& [name, prefixes] : st.InterfaceIPs) {
    const netip::Prefix* src = nullptr;
    for (const netip::Prefix& p : prefixes) {
      if (p.addr().IsLoopback() || p.addr().Is6()) continue;
      src = &p;
      break;
    }
    if (src == nullptr) continue;
    // ParseMAC also accepts 8 and 20 bytes, which magicPacket cannot use. The check sits inside
    // the loop, so such a MAC gives one error per usable interface and none where there is no IPv4
    // address.
    if (mac.size() != 6) {
      res.Errors.push_back("wol: bad MAC address");
      continue;
    }
    if (Error err = send(src->addr(), magicPacket(mac))) {
      res.Errors.push_back(err.Message());
    } else {
      res.SentTo.push_back(name);
    }
  }
}

std::string marshalWakeResult(const wakeResult& r) {
  wire::Writer jw;
  const auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    jw.Key(key);
    if (v.empty()) {
      jw.Null();
      return;
    }
    jw.BeginArray();
    for (const std::string& s : v) jw.String(s);
    jw.EndArray();
  };
  jw.BeginObject();
  list("SentTo", r.SentTo);
  list("Errors", r.Errors);
  jw.EndObject();
  return jw.Take();
}

void handleC2NWoL(httpapi::ResponseWriter& w, const httpapi::Request& r, const netmon::StatePtr& st,
                  const PacketSender& send) {
  // All values are parsed before anything is sent, so one bad value gives 400 and no packet goes
  // out.
  std::vector<std::vector<uint8_t>> macs;
  for (const std::string& v : c2n::formValues(r, "mac")) {
    Result<std::vector<uint8_t>> mac = ParseMAC(v);
    if (!mac.ok()) return httpapi::Error(w, "bad 'mac' param", 400);
    macs.push_back(std::move(*mac));
  }
  wakeResult res;
  // A missing state is reported inside a normal result here, while the peer handler answers 500.
  // With no "mac" at all, both lists stay empty.
  if (!st) {
    res.Errors.push_back("no interface state");
  } else {
    for (const auto& mac : macs) sendWoL(*st, mac, send, res);
  }
  writeResult(w, res);
}

// The UnsignedPeerAPIOnly test must stay first, since it refuses even a peer that IsSelfUntagged
// would admit. For other peers the presence of the capability is enough; its values are not read.
bool canWakeOnLAN(peerapi::PeerAPIHandler& h) {
  const corvcfg::NodeView peer = h.Peer();
  if (peer.Valid() && peer->UnsignedPeerAPIOnly) return false;
  if (h.IsSelfUntagged()) return true;
  const corvcfg::PeerCapMap caps = h.PeerCaps();
  return caps.contains(corvcfg::peercap::Cap(corvcfg::CapabilityName("wake-on-lan")));
}

void handlePeerAPIWakeOnLAN(peerapi::PeerAPIHandler& h, httpapi::ResponseWriter& w, const httpapi::Request& r,
                            const netmon::StatePtr& st, const PacketSender& send) {
  // Counted before the access check, so refused requests are included.
  metricWoL()->Add(1);
  if (!canWakeOnLAN(h)) return httpapi::Error(w, "no WoL access", 403);
  if (r.method != "POST") return httpapi::Error(w, "bad method", 405);
  const std::vector<std::string> vals = c2n::formValues(r, "mac");
  // Only the first value is used, unlike in handleC2NWoL. "mac=" and no "mac" both end as
  // "missing".
  const std::string macStr = vals.empty() ? "" : vals.front();
  if (macStr.empty()) return httpapi::Error(w, "missing 'mac' param", 400);
  Result<std::vector<uint8_t>> mac = ParseMAC(macStr);
  if (!mac.ok()) return httpapi::Error(w, "bad 'mac' param", 400);
  // Checked after the parameter, so a malformed request gets 400 whether or not there is a state.
  if (!st) return httpapi::Error(w, "failed to get interfaces state", 500);
  wakeResult res;
  sendWoL(*st, *mac, send, res);
  writeResult(w, res);
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr std::string_view kName = "wakeonlan";
    if (!feature::Register(kName)) return;
    (void)metricWoL();
    c2n::RegisterC2N("POST /wol", [](c2n::Backend& b, httpapi::ResponseWriter& w, const httpapi::Request& r) {
      const std::shared_ptr<netmon::Monitor> mon = b.NetMon();
      handleC2NWoL(w, r, mon ? mon->InterfaceState() : nullptr, sendUDPBroadcast);
    });
    peerapi::RegisterPeerAPIHandler("/v0/wol", [](peerapi::PeerAPIHandler& h, httpapi::ResponseWriter& w,
                                                  const httpapi::Request& r) {
      // Stays null unless the backend has a system with a network monitor; the handler turns null
      // into 500.
      netmon::StatePtr st;
      if (qvd::System* sys = h.LocalBackend().Sys()) {
        if (auto [mon, ok] = sys->NetMon.GetOK(); ok && mon) st = mon->InterfaceState();
      }
      handlePeerAPIWakeOnLAN(h, w, r, st, sendUDPBroadcast);
    });
    // Read on every record, so a default the bridge sets after start-up
    // counts.
    hostinfo::RegisterHostinfoNewHook([](corvcfg::Hostinfo& hi) {
      // hostInterfaces is passed as a function, so the interfaces are listed only when the knob
      // says "auto".
      std::vector<std::string> macs = getWoLMACs(envknob::Getenv("QV_WAKE_MAC"), hostInterfaces, logger::FromLines(logger::StdLog));
      if (macs.empty()) {
        // Clears the field instead of storing an empty list, so "nothing to advertise" reads as
        // absent.
        hi.WoLMACs.reset();
      } else {
        hi.WoLMACs = std::move(macs);
      }
    });
  });
}

}  // namespace halvern::wakeonlan
