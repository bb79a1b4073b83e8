// The relay-region check: TCP and TLS reachability of each relay server,
// the captive-portal probe, repeated relay handshakes and an IPv4 STUN
// exchange, reported as sentences.
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "corvcfg/zuzu.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapi_internal.h"
#include "net/httpclient/transport.h"
#include "net/netio/dialer.h"
#include "net/netio/system_resolver.h"
#include "net/netns/netns.h"
#include "net/stun/stun.h"
#include "net/tlsconn/conn.h"
#include "net/tlsdial/tlsdial.h"
#include "runtime/chan.h"
#include "types/key/node.h"
#include "zuzu/zuzuhttp/client.h"

namespace halvern::localapi {

// The TLS client settings for talking to one relay server.
tlsconn::Config tlsConfigForNode(const corvcfg::ZUZUNode& node) {
  tlsconn::Config cfg = tlsdial::Config(health::Tracker());
  cfg.server_name = node.HostName;
  // With no CertName the default settings apply, with HostName as the server name.
  if (node.CertName.empty()) return cfg;
  constexpr std::string_view kRaw = "sha256-raw:";
  if (node.CertName.starts_with(kRaw)) {
    // Only the part after the prefix is passed on, so "sha256-raw:ab12" pins the hash "ab12".
    tlsdial::SetConfigExpectedCertHash(&cfg, node.CertName.substr(kRaw.size()));
    return cfg;
  }
  // A CertName equal to the host name asks for nothing beyond the default check; a different one
  // is set below as the expected certificate name.
  if (node.CertName == cfg.server_name) return cfg;
  tlsdial::SetConfigExpectedCert(&cfg, node.CertName);
  return cfg;
}

namespace {

using httpapi::ResponseWriter;
using Req = httpapi::Request;

// Sentences gathered over the whole run. The checks append to it and carry on where they can, so
// one report can hold findings from several nodes.
struct RegionReport {
  std::vector<std::string> info, warnings, errors;
};

std::string RegionHostPort(const std::string& host, uint16_t port) {
  // A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart:
  // 2001:db8::1 with 443 becomes [2001:db8::1]:443.
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

// Whether a TLS session comes up over one address family.
bool CheckFamily(const Req& r, const corvcfg::ZUZUNode& node, const std::string& ip_text, bool v6,
                 RegionReport& rep) {
  // Without a configured address the host name is dialed, and the "tcp4" or "tcp6" network below
  // still holds the attempt to one family.
  const std::string host = ip_text.empty() ? node.HostName : ip_text;
  const uint16_t port = node.ZUZUPort != 0 ? static_cast<uint16_t>(node.ZUZUPort) : 443;
  const std::string addr = RegionHostPort(host, port);
  const char* fam = v6 ? "IPv6" : "IPv4";
  const netio::Dialer dialer;
  Result<std::shared_ptr<netio::Conn>> c = dialer.DialContext(r.ctx, v6 ? "tcp6" : "tcp4", addr);
  if (!c.ok()) {
    rep.errors.push_back(Sprintf("Error connecting to node %q @ %q over %s: %v", node.HostName, addr, fam, c.error()));
    return false;
  }
  Result<std::shared_ptr<tlsconn::Conn>> tc = tlsconn::Client(*c, tlsConfigForNode(node));
  Error err = tc.ok() ? (*tc)->Handshake(r.ctx) : tc.error();
  // The outcome is already in err, so both layers are closed here on success and failure alike,
  // the TLS session before the connection beneath it.
  if (tc.ok()) (void)(*tc)->Close();
  (void)(*c)->Close();
  if (err) {
    rep.errors.push_back(
        Sprintf("Error upgrading connection to node %q @ %q to TLS over %s: %v", node.HostName, addr, fam, err));
    return false;
  }
  return true;
}

bool CheckTCPAndTLS(const Req& r, const corvcfg::ZUZUNode& node, RegionReport& rep) {
  // Both families are tried whatever the first result is, and each failure adds its own error.
  // IPv4 alone therefore adds no further sentence here, yet still counts as reachable.
  const bool v4 = CheckFamily(r, node, node.IPv4, false, rep);
  const bool v6 = CheckFamily(r, node, node.IPv6, true, rep);
  if (v6 && !v4) {
    rep.warnings.push_back(Sprintf("Node %q only has IPv6 connectivity, not IPv4", node.HostName));
  } else if (v6 && v4) {
    rep.info.push_back(Sprintf("Node %q has working IPv4 and IPv6 connectivity", node.HostName));
  }
  return v4 || v6;
}

// False when the node's further checks are to be skipped.
bool CaptiveProbe(const Req& r, const corvcfg::ZUZUNode& node, RegionReport& rep) {
  // The time in the query changes every second, which together with the Cache-Control header keeps
  // a cached reply from answering the probe.
  const std::string url = Sprintf("http://%s/generate_204?t=%d", node.HostName, static_cast<int64_t>(time(nullptr)));
  // Bounded by the request and 5 s, so a silent port 80 cannot hold the
  // report.
  auto [ctx, cancel] = WithTimeout(r.ctx, 5 * kSecond);
  Result<httpclient::Request> req = httpclient::NewRequest(ctx, "GET", url);
  if (!req.ok()) {
    cancel();
    rep.warnings.push_back(Sprintf("Internal error creating request for captive portal check: %v", req.error()));
    return false;
  }
  req->header.Set("Cache-Control", "no-cache, no-store, must-revalidate, no-transform, max-age=0");
  httpclient::Transport t;
  Result<httpclient::Response> res = t.RoundTrip(std::move(*req));
  // Any HTTP response passes, whatever its status. A transport failure only warns and the function
  // still returns true, so a blocked port 80 does not stop the node's other checks.
  if (!res.ok()) {
    rep.warnings.push_back(Sprintf("Error making request to the captive portal check %q; is port 80 blocked?", url));
  } else {
    (void)res->body->Close();
  }
  cancel();
  return true;
}

void RelayHandshakes(Handler& h, const Req& r, const corvcfg::ZUZURegion& region, const corvcfg::ZUZUNode& node,
                     const std::shared_ptr<netmon::Monitor>& mon, RegionReport& rep) {
  // One fresh key serves all five tries, so they present the same client identity.
  const key::NodePrivate priv = key::NewNode();
  std::set<std::string> server_keys;
  // The region is copied with just this node in it, so the client has no other node of the region
  // to connect to.
  corvcfg::ZUZURegion one;
  one.RegionID = region.RegionID;
  one.RegionCode = region.RegionCode;
  one.RegionName = region.RegionName;
  one.Nodes.emplace().emplace_back(node);
  for (int i = 0; i < 5; i++) {
    // The callback captures the region by value, so it does not depend on this function's local
    // variable.
    std::unique_ptr<zuzuhttp::Client> c = zuzuhttp::Client::NewRegionClient(
        priv, h.logf(), mon, [one]() -> std::optional<corvcfg::ZUZURegion> { return one; });
    if (Error err = c->Connect(r.ctx)) {
      rep.errors.push_back(Sprintf("Error connecting to node %q @ try %d: %v", node.HostName, i, err));
    } else {
      // The set is empty until the first success, so the sentence is added once however many tries
      // succeed. The test has to come before the insert below.
      if (server_keys.empty()) {
        rep.info.push_back(Sprintf("Successfully established a ZUZU connection with node %q", node.HostName));
      }
      server_keys.insert(c->ServerPublicKey().String());
    }
    (void)c->Close();
  }
  // Repeated keys collapse in the set: five tries that see keys A, A, B, A, B leave two entries
  // and raise this error, while five times A leaves one.
  if (server_keys.size() >= 2) {
    rep.errors.push_back(Sprintf(
        "Received multiple server public keys (%d); is the ZUZU server behind a load balancer?", server_keys.size()));
  }
}

void CheckSTUN(Handler& h, const corvcfg::ZUZUNode& node, const std::shared_ptr<netmon::Monitor>& mon,
               RegionReport& rep) {
  // One 5 s budget covers opening the socket, resolving the name and waiting for the reply. It
  // hangs off Background, so it does not end with the request.
  auto [ctx, cancel] = WithTimeout(Background(), 5 * kSecond);
  Result<std::shared_ptr<netio::PacketConn>> pc = netns::Listener(h.logf(), mon).ListenPacket(ctx, "udp4", ":0");
  if (!pc.ok()) {
    cancel();
    rep.errors.push_back(Sprintf("Error creating IPv4 STUN listener: %v", pc.error()));
    return;
  }
  std::shared_ptr<netio::PacketConn> conn = *pc;
  netip::Addr ip;
  if (!node.IPv4.empty()) {
    Result<netip::Addr> a = netip::ParseAddr(node.IPv4);
    if (!a.ok() || !a->Is4()) {
      (void)conn->Close();
      cancel();
      return;
    }
    ip = *a;
  } else {
    Result<std::vector<netip::Addr>> addrs = netio::DefaultSystemResolver()->LookupNetIP(ctx, node.HostName);
    if (addrs.ok()) {
      // The socket is udp4, so other addresses are dropped. An emptied list is turned into an
      // error, which keeps front() below from running on an empty vector.
      std::erase_if(*addrs, [](const netip::Addr& a) { return !a.Is4(); });
      if (addrs->empty()) addrs = Errorf("no IPv4 address");
    }
    if (!addrs.ok()) {
      (void)conn->Close();
      cancel();
      rep.errors.push_back(Sprintf("Error resolving node %q IPv4 addresses: %v", node.HostName, addrs.error()));
      return;
    }
    ip = addrs->front();
  }
  // Port 0 means the node sets none, and the standard STUN port is used.
  const uint16_t port = node.STUNPort != 0 ? static_cast<uint16_t>(node.STUNPort) : 3478;
  const netip::AddrPort dst(ip, port);
  const stun::TxID tx = stun::NewTxID();
  const std::vector<uint8_t> request = stun::Request(tx);

  // Room for one value lets the reader leave its result and exit even when the wait below has
  // already timed out.
  Chan<netip::AddrPort> got(1);
  std::thread reader([conn, tx, got] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      netip::AddrPort from;
      Result<size_t> n = conn->ReadFrom(buf, &from);
      if (!n.ok()) return;
      const std::span<const uint8_t> b(buf.data(), *n);
      // Stray packets, malformed replies and replies to another transaction are skipped and
      // reading goes on. The thread ends on a matching reply or on a read error.
      if (!stun::Is(b) || !from.IsValid()) continue;
      stun::ParsedResponse res = stun::ParseResponse(b);
      if (res.err || res.tx != tx) continue;
      (void)got.TrySend(res.addr);
      return;
    }
  });
  Result<size_t> sent = conn->WriteTo(request, dst);
  if (!sent.ok()) {
    rep.errors.push_back(Sprintf("Error sending IPv4 STUN packet to %v (%q): %v", dst, node.HostName, sent.error()));
  } else {
    netip::AddrPort mapped;
    // Index 0 is the reader's result; the other case is the 5 s context running out.
    if (Select(Recv(got, &mapped), Recv(ctx.Done())) == 0) {
      rep.info.push_back(Sprintf("Node %q returned IPv4 STUN response: %v", node.HostName, mapped));
    } else {
      rep.warnings.push_back(Sprintf("Node %q did not return a IPv4 STUN response", node.HostName));
    }
  }
  // The reader ends at a past deadline; the socket is closed once, after it.
  (void)conn->SetReadDeadline(Time::Unix(1, 0));
  // Reached after a reply, a timeout and a failed send alike. The join must follow the deadline,
  // since a reader still blocked in ReadFrom would never return.
  reader.join();
  (void)conn->Close();
  cancel();
}

void WriteRegionReport(ResponseWriter& w, RegionReport& rep) {
  ipnstate::DebugZUZURegionReport out;
  // Empty lists are left unset in the output instead of being assigned as empty ones.
  if (!rep.info.empty()) out.Info = std::move(rep.info);
  if (!rep.warnings.empty()) out.Warnings = std::move(rep.warnings);
  if (!rep.errors.empty()) out.Errors = std::move(rep.errors);
  Result<std::string> js = wire::Marshal(out);
  w.Header().Set("Content-Type", "application/json");
  w.Write((js.ok() ? *js : std::string("{}")) + "\n");
}

// Finds the requested region, then takes its nodes one after another through the TCP and TLS,
// captive-portal, relay and STUN checks. Problems found after the permission and method checks go
// into the report, which is written once on each way out, so a region that does not exist is still
// answered with a report and not an HTTP error.
void serveDebugZUZURegion(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "debug access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "POST required", 405);
  RegionReport rep;
  const std::string want = r.FormValue("region");
  Backend* b = h.LocalBackend();
  // Held until the function returns, because region and node below point into this map.
  std::shared_ptr<const corvcfg::ZUZUMap> dm = b->ZUZUMap();
  if (!dm) {
    rep.errors.push_back("no ZUZU map (not connected?)");
    return WriteRegionReport(w, rep);
  }
  const corvcfg::ZUZURegion* region = nullptr;
  if (dm->Regions) {
    // The value is tried as a region ID first. One that parses but is not in the map is not tried
    // again as a region code.
    if (Result<corvcfg::ZUZURegionID> id = corvcfg::ParseZUZURegionID(want); id.ok()) {
      auto it = dm->Regions->find(*id);
      if (it != dm->Regions->end() && it->second) region = &*it->second;
    } else {
      for (const auto& [rid, reg] : *dm->Regions) {
        if (reg && reg->RegionCode == want) region = &*reg;
      }
    }
  }
  if (region == nullptr) {
    rep.errors.push_back(Sprintf("no such region %q in ZUZU map", want));
    return WriteRegionReport(w, rep);
  }
  rep.info.push_back(Sprintf("Region %v == %q", region->RegionID.value(), region->RegionCode));
  // Regions is known to be set here, since a region was found in it.
  if (dm->Regions->size() == 1) {
    rep.warnings.push_back(
        "Having only a single ZUZU region (i.e. removing the default Corvane-provided regions) is a single point of "
        "failure and could hamper connectivity");
  }
  if (region->Avoid) rep.warnings.push_back("Region is marked with Avoid bit");
  if (!region->Nodes || region->Nodes->empty()) {
    rep.errors.push_back("Region has no nodes defined");
    return WriteRegionReport(w, rep);
  }
  std::shared_ptr<netmon::Monitor> mon = b->NetMon();
  for (const auto& node_ref : *region->Nodes) {
    if (!node_ref) continue;
    const corvcfg::ZUZUNode& node = *node_ref;
    if (!node.STUNOnly) {
      const bool reachable = CheckTCPAndTLS(r, node, rep);
      // The probe runs even for an unreachable node, so its warning still appears. After that, a
      // failed request setup or an unreachable node skips the rest for this node, STUN included.
      if (!CaptiveProbe(r, node, rep)) continue;
      if (!reachable) continue;
      // The relay client needs the monitor, so without one the node ends here with an error.
      if (!mon) {
        rep.errors.push_back("no network monitor");
        continue;
      }
      RelayHandshakes(h, r, *region, node, mon, rep);
    } else {
      rep.info.push_back(Sprintf("Node %q is marked STUNOnly; skipped non-STUN checks", node.HostName));
    }
    // Only STUNOnly nodes can arrive here without a monitor; the branch above has already moved on
    // for the others.
    if (!mon) continue;
    CheckSTUN(h, node, mon, rep);
  }
  WriteRegionReport(w, rep);
}

}  // namespace

void RegisterZUZURegionRoute() { Register("debug-zuzu-region", serveDebugZUZURegion); }

}  // namespace halvern::localapi
