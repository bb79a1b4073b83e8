/*
 * Gives the serve configuration its JSON form and answers questions about it. The ServeConfig
 * methods walk the raw records, and anyDepth takes them through foreground configurations nested
 * to any depth. The view methods look at this configuration and at most one level of foreground
 * ones below it, with FindTCP and FindWeb preferring foreground entries to the configuration's
 * own. Map entries may be null, so handlers and nested configurations are tested before use.
 * Visitors return true to go on and false to stop.
 */
#include "ipn/serve.h"

#include "types/wire/record.h"

namespace halvern::ipn {

constexpr auto kTCPPortHandlerFields = wire::Fields(
    HV_WIRE_FIELD(TCPPortHandler, HTTPS, wire::kOmitEmpty), HV_WIRE_FIELD(TCPPortHandler, HTTP, wire::kOmitEmpty),
    HV_WIRE_FIELD(TCPPortHandler, TCPForward, wire::kOmitEmpty),
    HV_WIRE_FIELD(TCPPortHandler, TerminateTLS, wire::kOmitEmpty),
    HV_WIRE_FIELD(TCPPortHandler, ProxyProtocol, wire::kOmitEmpty));
HV_WIRE_DEFINE(TCPPortHandler, kTCPPortHandlerFields)

constexpr auto kHTTPHandlerFields = wire::Fields(
    HV_WIRE_FIELD(HTTPHandler, Path, wire::kOmitEmpty), HV_WIRE_FIELD(HTTPHandler, Proxy, wire::kOmitEmpty),
    HV_WIRE_FIELD(HTTPHandler, Text, wire::kOmitEmpty), HV_WIRE_FIELD(HTTPHandler, AcceptAppCaps, wire::kOmitEmpty),
    HV_WIRE_FIELD(HTTPHandler, Redirect, wire::kOmitEmpty));
HV_WIRE_DEFINE(HTTPHandler, kHTTPHandlerFields)

constexpr auto kWebServerConfigFields = wire::Fields(HV_WIRE_FIELD(WebServerConfig, Handlers));
HV_WIRE_DEFINE(WebServerConfig, kWebServerConfigFields)

constexpr auto kServiceConfigFields = wire::Fields(
    HV_WIRE_FIELD(ServiceConfig, TCP, wire::kOmitEmpty), HV_WIRE_FIELD(ServiceConfig, Web, wire::kOmitEmpty),
    HV_WIRE_FIELD(ServiceConfig, Tun, wire::kOmitEmpty));
HV_WIRE_DEFINE(ServiceConfig, kServiceConfigFields)

constexpr auto kServeConfigFields = wire::Fields(
    HV_WIRE_FIELD(ServeConfig, TCP, wire::kOmitEmpty), HV_WIRE_FIELD(ServeConfig, Web, wire::kOmitEmpty),
    HV_WIRE_FIELD(ServeConfig, Services, wire::kOmitEmpty), HV_WIRE_FIELD(ServeConfig, AllowFunnel, wire::kOmitEmpty),
    HV_WIRE_FIELD(ServeConfig, Foreground, wire::kOmitEmpty), HV_WIRE_FIELD(ServeConfig, ETag, wire::kNotWritten));
HV_WIRE_DEFINE(ServeConfig, kServeConfigFields)

}  // namespace halvern::ipn

namespace halvern::ipn {

namespace {

// Absent tables and null servers or handlers count as no match, and the first match ends the walk.
// The same code serves the web tables of a configuration and of a service.
template <typename Web, typename Pred>
bool anyWebHandler(const Web& web, const Pred& pred) {
  if (!web) return false;
  for (const auto& [hp, conf] : *web) {
    if (!conf || !conf->Handlers) continue;
    for (const auto& [mount, h] : *conf->Handlers) {
      if (h && pred(*h)) return true;
    }
  }
  return false;
}

template <typename TCP>
bool anyUnixForward(const TCP& tcp) {
  if (!tcp) return false;
  for (const auto& [port, h] : *tcp) {
    if (h && h->TCPForward.starts_with("unix:")) return true;
  }
  return false;
}

bool servesPath(const HTTPHandler& h) { return !h.Path.empty(); }
bool proxiesUnix(const HTTPHandler& h) { return h.Proxy.starts_with("unix:"); }

// Whether pred holds for this configuration or any foreground one below.
template <typename Pred>
bool anyDepth(const ServeConfig& sc, const Pred& pred) {
  // The configuration itself is tested before its children, and each child recurses, so pred need
  // only look at one level and does not have to follow Foreground.
  if (pred(sc)) return true;
  if (!sc.Foreground) return false;
  for (const auto& [id, fg] : *sc.Foreground) {
    if (fg && anyDepth(*fg, pred)) return true;
  }
  return false;
}

}  // namespace

bool ServeConfig::HasPathHandler() const {
  return anyDepth(*this, [](const ServeConfig& sc) {
    if (anyWebHandler(sc.Web, servesPath)) return true;
    if (!sc.Services) return false;
    for (const auto& [name, svc] : *sc.Services) {
      if (svc && anyWebHandler(svc->Web, servesPath)) return true;
    }
    return false;
  });
}

bool ServeConfig::IsServingUnixAny() const {
  return anyDepth(*this, [](const ServeConfig& sc) {
    if (anyUnixForward(sc.TCP) || anyWebHandler(sc.Web, proxiesUnix)) return true;
    if (!sc.Services) return false;
    for (const auto& [name, svc] : *sc.Services) {
      if (svc && (anyUnixForward(svc->TCP) || anyWebHandler(svc->Web, proxiesUnix))) return true;
    }
    return false;
  });
}

bool ServeConfig::IsFunnelOn() const {
  return anyDepth(*this, [](const ServeConfig& sc) {
    if (!sc.AllowFunnel) return false;
    for (const auto& [hp, on] : *sc.AllowFunnel) {
      // An entry can be present with the value false, so presence alone is not enough here;
      // HasAllowFunnel, by contrast, counts entries.
      if (on) return true;
    }
    return false;
  });
}

std::vector<corvcfg::ProtoPortRange> ServiceConfigView::ServicePortRange() const {
  std::vector<corvcfg::ProtoPortRange> out;
  // A Tun service covers the full port range in one entry, and its TCP table is not consulted.
  if (Tun()) {
    out.push_back(corvcfg::ProtoPortRange{0, corvcfg::PortRange{0, 65535}});
    return out;
  }
  const auto& tcp = (**this).TCP;
  if (!tcp) return out;
  // std::map keeps the ports ascending; a null handler still names its port.
  for (const auto& [port, h] : *tcp) {
    if (port == 0) continue;
    // Adjacent ports grow the last range: 80, 81 and 443 give 80-81 and 443-443. The sum is
    // computed in at least int, so 65535 + 1 can't wrap round to 0.
    if (!out.empty() && out.back().Ports.Last + 1 == port) {
      out.back().Ports.Last = port;
      continue;
    }
    out.push_back(corvcfg::ProtoPortRange{6, corvcfg::PortRange{port, port}});
  }
  return out;
}

std::pair<TCPPortHandlerView, bool> ServeConfigView::FindForegroundTCP(uint16_t port) const {
  std::pair<TCPPortHandlerView, bool> found{TCPPortHandlerView(), false};
  // Returning true moves to the next foreground configuration and false stops at the first with a
  // handler, so one that lacks the port does not hide a later one that has it.
  Foreground().All([&](const std::string&, const ServeConfigView& fg) {
    if (!fg.Valid()) return true;
    auto h = fg.TCP().Get(port);
    if (!h.Valid()) return true;
    found = {std::move(h), true};
    return false;
  });
  return found;
}

std::pair<TCPPortHandlerView, bool> ServeConfigView::FindTCP(uint16_t port) const {
  if (auto fg = FindForegroundTCP(port); fg.second) return fg;
  // The configuration's own table is reached only when no foreground one handles the port. The
  // flag repeats the view's validity.
  auto h = TCP().Get(port);
  const bool ok = h.Valid();
  return {std::move(h), ok};
}

std::pair<WebServerConfigView, bool> ServeConfigView::FindWeb(const HostPort& hp) const {
  std::pair<WebServerConfigView, bool> found{WebServerConfigView(), false};
  Foreground().All([&](const std::string&, const ServeConfigView& fg) {
    if (!fg.Valid()) return true;
    auto w = fg.Web().Get(hp);
    if (!w.Valid()) return true;
    found = {std::move(w), true};
    return false;
  });
  if (found.second) return found;
  auto w = Web().Get(hp);
  const bool ok = w.Valid();
  return {std::move(w), ok};
}

std::pair<TCPPortHandlerView, bool> ServeConfigView::FindServiceTCP(const corvcfg::ServiceName& svc,
                                                                    uint16_t port) const {
  // Services are looked up in this configuration alone; those of foreground ones are not
  // considered. An unknown service gives an invalid view and false.
  const ServiceConfigView s = Services().Get(svc);
  if (!s.Valid()) return {TCPPortHandlerView(), false};
  auto h = s.TCP().Get(port);
  const bool ok = h.Valid();
  return {std::move(h), ok};
}

std::pair<WebServerConfigView, bool> ServeConfigView::FindServiceWeb(const corvcfg::ServiceName& svc,
                                                                     const HostPort& hp) const {
  const ServiceConfigView s = Services().Get(svc);
  if (!s.Valid()) return {WebServerConfigView(), false};
  auto w = s.Web().Get(hp);
  const bool ok = w.Valid();
  return {std::move(w), ok};
}

bool ServeConfigView::HasAllowFunnel() const {
  if (AllowFunnel().Len() > 0) return true;
  bool any = false;
  Foreground().All([&](const std::string&, const ServeConfigView& fg) {
    // The result is overwritten on each visit, which works only because the walk stops as soon as
    // it turns true.
    any = fg.Valid() && fg.AllowFunnel().Len() > 0;
    return !any;
  });
  return any;
}

bool ServeConfigView::HasFunnelForTarget(const HostPort& hp) const {
  if (AllowFunnel().Get(hp)) return true;
  bool any = false;
  Foreground().All([&](const std::string&, const ServeConfigView& fg) {
    any = fg.Valid() && fg.AllowFunnel().Get(hp);
    return !any;
  });
  return any;
}

void ServeConfigView::TCPs(const TCPVisitor& fn) const {
  bool more = true;
  auto visit = [&](uint16_t port, const TCPPortHandlerView& h) {
    // An invalid handler is passed over without calling fn and leaves more true, so the walk goes
    // on.
    if (h.Valid()) more = fn(port, h);
    return more;
  };
  TCP().All(visit);
  // The flag outlives each All call: a stop inside one table must also end the walk over the
  // tables after it.
  if (!more) return;
  Foreground().All([&](const std::string&, const ServeConfigView& fg) {
    if (fg.Valid()) fg.TCP().All(visit);
    return more;
  });
}

void ServeConfigView::Webs(const WebVisitor& fn) const {
  bool more = true;
  auto visit = [&](const HostPort& hp, const WebServerConfigView& w) {
    if (w.Valid()) more = fn(hp, w);
    return more;
  };
  Web().All(visit);
  if (!more) return;
  Foreground().All([&](const std::string&, const ServeConfigView& fg) {
    if (fg.Valid()) fg.Web().All(visit);
    return more;
  });
  if (!more) return;
  // Only this configuration's services are walked, last of all. TCPs has no such step, so its
  // visitor never sees service ports.
  Services().All([&](const corvcfg::ServiceName&, const ServiceConfigView& svc) {
    if (svc.Valid()) svc.Web().All(visit);
    return more;
  });
}

}  // namespace halvern::ipn
