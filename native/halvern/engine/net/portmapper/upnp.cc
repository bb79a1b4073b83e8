// Mapping through the gateway's UPnP IGD service.
#include "net/portmapper/upnp.h"

#include <openssl/rand.h>

#include "base/check.h"
#include "envknob/envknob.h"
#include "net/netns/netns.h"
#include "net/portmapper/counters.h"

namespace halvern::portmapper {
namespace {

// Tells a routable external address from one behind a further NAT. The /12 covers 172.16 to
// 172.31. False means only "outside these four ranges": loopback and unspecified addresses also
// give false, and tryUPnPPortmapWithDevice refuses those itself.
bool IsPrivateForUPnP(const netip::Addr& a) {
  static const netip::Prefix kPrivate[] = {
      netip::Prefix(netip::MustParseAddr("10.0.0.0"), 8), netip::Prefix(netip::MustParseAddr("172.16.0.0"), 12),
      netip::Prefix(netip::MustParseAddr("192.168.0.0"), 16), netip::Prefix(netip::MustParseAddr("fc00::"), 7)};
  for (const auto& p : kPrivate) {
    if (p.Contains(a)) return true;
  }
  return false;
}

// A failed status call counts as not connected, so selection moves on to the next candidate
// instead of failing.
bool serviceIsConnected(const Context& ctx, upnpClient& c) {
  auto st = c.GetStatusInfoCtx(ctx);
  return st.ok() && (st->connection_status == "Connected" || st->connection_status == "Up");
}

uint16_t RandomPortAbove1024() {
  uint32_t r;
  HV_CHECK(RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r) == 1, "no random bytes for a port");
  // The remainder is at most 64510, so the result runs from 1024 to 65534 and fits in 16 bits.
  return static_cast<uint16_t>(1024 + r % 64511);
}

}  // namespace

std::string upnpMapping::MappingDebug() const {
  return Sprintf("upnpMapping{gw:%v, external:%v, internal:%v, renewAfter:%d, goodUntil:%d, loc:%q}", gw, external,
                 internal, renewAfter.Unix(), goodUntil.Unix(), loc.String());
}

// The remote host, port and protocol must be the ones the mapping was added with, as they name it
// to the gateway. external holds the granted port, which may not be the one asked for. The outcome
// is dropped: release is best effort.
void upnpMapping::Release(const Context& ctx) { (void)client->DeletePortMappingCtx(ctx, "", external.port(), "UDP"); }

Result<httpclient::URL> UPnPDescriptionURL(const logger::Logf& logf, const netip::Addr& gw, std::string_view location) {
  HV_ASSIGN_OR_RETURN(httpclient::URL u, httpclient::ParseURL(location));
  auto host = netip::ParseAddrPort(u.host);
  // A host name, or an address without a port, ends here; no name is ever looked up.
  if (!host.ok()) return Errorf("unexpected host %q in %q", u.host, location);
  if (host->addr() != gw) {
    logf("UPnP discovered root %q does not match gateway IP %v; repointing at gateway which is assumed to be floating",
         location, gw);
    // Only the address changes. The scheme, port and path stay as announced, so a description on
    // port 5000 of another address is fetched from port 5000 of the gateway.
    u.host = netip::AddrPort(gw, host->port()).String();
  }
  return u;
}

// Collects the services it can drive, then settles on one by asking the gateway how each is doing.
// Passes go from best to worst: connected with a public address, connected with a private one,
// merely connected, and last the first candidate. The external address is set only by the first
// two, so the caller must be ready to fetch it.
SelectedService selectBestService(const Context& ctx, const logger::Logf& logf, const IGDDevice& dev,
                                  const httpclient::URL& loc, const RoundTripFunc& rt) {
  const Counters& m = GetCounters();
  struct Kind {
    std::string_view type, name;
    bool legacy;
  };
  static constexpr Kind kKinds[] = {{kWANIPConnection2, "WANIPConnection2", false},
                                    {kWANIPConnection1, "WANIPConnection1", false},
                                    {kWANPPPConnection1, "WANPPPConnection1", false},
                                    {kLegacyWANPPPConnection1, "legacyWANPPPConnection1", true},
                                    {kLegacyWANIPConnection1, "legacyWANIPConnection1", true}};
  std::vector<std::shared_ptr<upnpClient>> candidates;
  // Kinds are the outer loop, so candidates are sorted by the order of kKinds and not by their
  // place in the description. That order breaks ties in every pass below and decides the last
  // resort.
  for (const Kind& k : kKinds) {
    VisitServices(dev, [&](const IGDService& s) {
      if (s.type != k.type) return;
      candidates.push_back(std::make_shared<upnpClient>(rt, ResolveControlURL(loc, s.control_url), s.type,
                                                        std::string(k.name)));
      // Counts legacy services found, whether or not one is chosen.
      if (k.legacy) m.upnp_select_legacy->Add(1);
    });
  }
  if (candidates.empty()) return {};

  SelectedService out;
  std::string method;
  // With nothing to choose between, the service is asked neither for its status nor its address,
  // which saves two round trips here.
  if (candidates.size() == 1) {
    m.upnp_select_single->Add(1);
    out.client = candidates[0];
    method = "single";
  } else {
    m.upnp_select_multiple->Add(1);
    std::vector<bool> connected(candidates.size());
    std::vector<netip::Addr> addrs(candidates.size());
    // The only pass that talks to the gateway. It stops at the first public address, and otherwise
    // leaves its findings in connected and addrs for the later passes to use without asking again.
    for (size_t i = 0; i < candidates.size() && !out.client; i++) {
      connected[i] = serviceIsConnected(ctx, *candidates[i]);
      if (!connected[i]) continue;
      auto ext = candidates[i]->GetExternalIPAddressCtx(ctx);
      if (!ext.ok()) continue;
      auto ip = netip::ParseAddr(*ext);
      if (!ip.ok()) continue;
      addrs[i] = *ip;
      if (!IsPrivateForUPnP(*ip)) {
        out = {candidates[i], *ip};
        method = "ext-public";
        m.upnp_select_external_public->Add(1);
      }
    }
    for (size_t i = 0; i < candidates.size() && !out.client; i++) {
      if (connected[i] && addrs[i].IsValid()) {
        out = {candidates[i], addrs[i]};
        method = "ext-private";
        m.upnp_select_external_private->Add(1);
      }
    }
    // Reached when no connected service gave an address that could be parsed. external stays
    // invalid, so the caller asks once more.
    for (size_t i = 0; i < candidates.size() && !out.client; i++) {
      if (connected[i]) {
        out.client = candidates[i];
        method = "up";
        m.upnp_select_up->Add(1);
      }
    }
    // Nothing reports a connection, but the status may be wrong or unsupported, so the first
    // candidate is still tried.
    if (!out.client) {
      out.client = candidates[0];
      method = "none";
      m.upnp_select_none->Add(1);
    }
  }
  logf("saw UPnP type %v at %v; %v (%v), method=%s", out.client->kind(), loc.String(), dev.friendly_name,
       dev.manufacturer, method);
  return out;
}

Result<uint16_t> addAnyPortMapping(const Context& ctx, upnpClient& c, uint16_t external_port, uint16_t internal_port,
                                   std::string_view internal_client, Duration lease) {
  // Covers zero, which stands for no earlier port, as well as the low ports: 0 or 443 becomes a
  // random port, while 41641 is kept.
  if (external_port < 1024) external_port = RandomPortAbove1024();
  const auto lease_sec = static_cast<uint32_t>(lease / kSecond);
  // Only this service type may answer with a port other than the one requested. For the rest, the
  // requested port is either granted as it is or the call fails, so external_port is the result.
  if (c.service_type() == kWANIPConnection2) {
    return c.AddAnyPortMappingCtx(ctx, "", external_port, "UDP", internal_port, internal_client, true,
                                  kUPnPDescription, lease_sec);
  }
  HV_RETURN_IF_ERROR(c.AddPortMappingCtx(ctx, "", external_port, "UDP", internal_port, internal_client, true,
                                         kUPnPDescription, lease_sec));
  return external_port;
}

// Call with mu_ held, since it fills upnp_http_ on first use. Later calls return the same
// function, so test mode and LogHTTP take effect only as they stood at that first call.
RoundTripFunc Client::upnpHTTPClientLocked() {
  if (upnp_http_) return upnp_http_;
  auto t = std::make_shared<httpclient::Transport>();
  t->idle_conn_timeout = 2 * kSecond;
  std::shared_ptr<netns::Dialer> d;
  if (testMode()) {
    d = std::make_shared<netns::NetDialer>();
  } else {
    d = netns::NewDialer(logf_, net_mon_);
  }
  // The lambdas hold the dialer and the transport by shared pointer. Each upnpClient keeps a copy
  // of the function, so a held mapping can still reach its gateway when it is released.
  t->dial_context = [d](const Context& ctx, std::string_view network, std::string_view address) {
    return d->DialContext(ctx, network, address);
  };
  upnp_http_ = [t](httpclient::Request req) { return t->RoundTrip(std::move(req)); };
  if (debug_.LogHTTP) upnp_http_ = LoggingRoundTrip(upnp_http_, logf_);
  return upnp_http_;
}

Result<std::pair<netip::AddrPort, std::shared_ptr<upnpClient>>> Client::tryUPnPPortmapWithDevice(
    const Context& ctx, const netip::AddrPort& internal, uint16_t prev_port, const IGDDevice& dev,
    const httpclient::URL& loc, const RoundTripFunc& rt) {
  SelectedService sel = selectBestService(ctx, logf_, dev, loc, rt);
  if (!sel.client) {
    VisitServices(dev, [&](const IGDService& s) {
      vlogf("unsupported UPnP service: Type=%q ID=%q ControlURL=%q", s.type, s.id, s.control_url);
    });
    return Error::New("no supported UPnP clients");
  }
  netip::Addr ext = sel.external;
  // Invalid after a "single", "up" or "none" selection; the other two bring the address along.
  if (!ext.IsValid()) {
    auto text = sel.client->GetExternalIPAddressCtx(ctx);
    vlogf("client.GetExternalIPAddress: %v, %v", text.value_or(""), text.error());
    if (!text.ok()) return text.error();
    HV_ASSIGN_OR_RETURN(ext, netip::ParseAddr(*text));
  }
  // Both address checks come before the port is added, so refusing leaves no mapping behind on the
  // gateway.
  if (ext.IsUnspecified()) {
    logf_("UPnP returned unspecified external IP %v", ext);
    return Error::New("UPnP returned unspecified external IP");
  }
  if (ext.IsLoopback()) {
    logf_("UPnP returned loopback external IP %v", ext);
    return Error::New("UPnP returned loopback external IP");
  }
  const std::string client_ip = internal.addr().String();
  auto port = addAnyPortMapping(ctx, *sel.client, prev_port, internal.port(), client_ip, 7200 * kSecond);
  vlogf("addAnyPortMapping: %v, err=%q", port.value_or(0), port.error().Message());
  if (!port.ok()) {
    auto [code, ok] = GetUPnPErrorCode(port.error());
    if (ok) {
      UPnPErrorsMetric(code)->Add(1);
      // 402 and 725: the gateway wants a permanent lease.
      if (code == 402 || code == 725) {
        // Starts again from prev_port and not from the port of the first try: if prev_port is
        // below 1024, a new random one is drawn. The result replaces the first error, so a second
        // failure is the one reported.
        port = addAnyPortMapping(ctx, *sel.client, prev_port, internal.port(), client_ip, Duration(0));
        vlogf("addAnyPortMapping: errcode=%d retried: port=%v err=%v", code, port.value_or(0), port.error());
      }
    }
  }
  if (!port.ok()) return port.error();
  return std::make_pair(netip::AddrPort(ext, *port), sel.client);
}

std::pair<netip::AddrPort, bool> Client::getUPnPPortMapping(const Context& ctx, const netip::Addr& gw,
                                                            const netip::AddrPort& internal, uint16_t prev_port) {
  static const auto disable_upnp = envknob::RegisterBool("QV_DISABLE_UPNP");
  if (disable_upnp() || disabled(debug_.DisableUPnPFunc)) return {netip::AddrPort(), false};
  // Taken before any request, so the expiry worked out from it falls before the gateway's own and
  // never after it.
  const Time start = now();
  std::shared_ptr<upnpMapping> held;
  std::vector<uPnPDiscoResponse> metas;
  RoundTripFunc rt;
  {
    // The lock covers only these copies. The requests below may take seconds and run without it.
    // The cast gives null when there is no mapping or it is of another kind.
    MutexLock l(mu_);
    held = std::dynamic_pointer_cast<upnpMapping>(mapping_);
    metas = upnp_metas_;
    rt = upnpHTTPClientLocked();
  }

  struct step {
    std::shared_ptr<const IGDDevice> rootDev;
    httpclient::URL loc;
    std::optional<uPnPDiscoResponse> meta;
  };
  std::vector<step> steps;
  // A held mapping goes first, with its parsed description, so a renewal needs no new fetch.
  // Discovered gateways follow in case it fails.
  if (held && held->rootDev) steps.push_back({held->rootDev, held->loc, std::nullopt});
  for (auto& m : metas) steps.push_back({nullptr, {}, std::move(m)});

  for (auto& s : steps) {
    if (s.meta) {
      // The switch is read again before each fetch, so turning UPnP off midway stops further
      // discovery steps.
      if (disabled(debug_.DisableUPnPFunc) || s.meta->Location.empty()) continue;
      vlogf("fetching %v", s.meta->Location);
      auto loc = UPnPDescriptionURL(logf_, gw, s.meta->Location);
      Result<IGDDevice> dev = loc.ok() ? FetchDeviceDescription(ctx, rt, *loc) : Result<IGDDevice>(loc.error());
      vlogf("getUPnPRootDevice: loc=%q err=%v", s.meta->Location, dev.error());
      if (!dev.ok()) continue;
      s.rootDev = std::make_shared<const IGDDevice>(std::move(*dev));
      s.loc = *loc;
    }
    auto r = tryUPnPPortmapWithDevice(ctx, internal, prev_port, *s.rootDev, s.loc, rt);
    // A failed device is not an error for the whole attempt; the next step gets its turn, and
    // false is returned only when all have failed.
    if (!r.ok()) continue;
    auto m = std::make_shared<upnpMapping>();
    m->gw = gw;
    m->internal = internal;
    m->external = r->first;
    // Two hours even when the gateway insisted on a permanent lease, so such a mapping is renewed
    // like the others, from the halfway point on.
    m->goodUntil = start.Add(7200 * kSecond);
    m->renewAfter = start.Add(3600 * kSecond);
    m->rootDev = s.rootDev;
    m->loc = s.loc;
    m->client = r->second;
    // Locked again so that mapping_ and local_port_ change together.
    MutexLock l(mu_);
    mapping_ = m;
    local_port_ = internal.port();
    return {m->external, true};
  }
  return {netip::AddrPort(), false};
}

}  // namespace halvern::portmapper
