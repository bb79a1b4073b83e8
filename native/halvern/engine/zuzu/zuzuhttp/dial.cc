// Reaching one node of a region: a walk over the nodes, IPv4 and IPv6 raced
// per node, or a CONNECT through the environment's HTTP or HTTPS proxy.
#include <algorithm>
#include <chrono>

#include "base/sprintf.h"
#include "feature/feature.h"
#include "net/httpclient/http1.h"
#include "net/netio/socket.h"
#include "runtime/task.h"
#include "zuzu/zuzuhttp/client.h"

namespace halvern::zuzuhttp {
namespace {

int RelayPort(const corvcfg::ZUZUNode& n) {
  if (n.ZUZUPort != 0) return n.ZUZUPort;
  return UseHTTP() ? 3340 : 443;
}

std::string JoinHostPort(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? Sprintf("[%s]:%d", host, port) : Sprintf("%s:%d", host, port);
}

enum class Family { kAny, kIPv4, kIPv6 };

// The first address of the family that host has, within ctx.
Result<netip::Addr> LookupFirst(netio::SystemResolver& r, const Context& ctx, const std::string& host, Family f) {
  HV_ASSIGN_OR_RETURN(std::vector<netip::Addr> addrs, r.LookupNetIP(ctx, host));
  for (const netip::Addr& a : addrs) {
    if (f == Family::kAny || (f == Family::kIPv6 ? a.Is6() : a.Is4())) return a;
  }
  return Errorf("lookup %s: no %s address", host, f == Family::kIPv6 ? "IPv6" : "IPv4");
}

// The first connection of a race, shared with the attempt tasks that may
// outlive the wait.
struct Race {
  Mutex mu;
  CondVar cv;
  int pending HV_GUARDED_BY(mu) = 0;
  bool done HV_GUARDED_BY(mu) = false;
  std::shared_ptr<netio::Conn> winner HV_GUARDED_BY(mu);
  Error first_err HV_GUARDED_BY(mu);

  // Hands a result over; false when nobody takes it (the caller closes it).
  bool Deliver(Result<std::shared_ptr<netio::Conn>> r) HV_EXCLUDES(mu) {
    MutexLock lock(mu);
    --pending;
    cv.SignalAll();
    if (!r.ok()) {
      if (!first_err) first_err = r.error();
      return true;
    }
    if (done || winner) return false;
    winner = *r;
    return true;
  }
  void Wake() HV_EXCLUDES(mu) {
    MutexLock lock(mu);
    cv.SignalAll();
  }
};

}  // namespace

Result<Client::Dialed> Client::DialRegion(const Context& ctx, const corvcfg::ZUZURegion& region) {
  if (!region.Nodes || region.Nodes->empty()) return Errorf("no nodes for %s", TargetString(region));
  Error first;
  for (const auto& n : *region.Nodes) {
    if (!n) continue;
    if (n->STUNOnly) {
      if (!first) first = Errorf("no non-STUNOnly nodes for %s", TargetString(region));
      continue;
    }
    Result<std::shared_ptr<netio::Conn>> c = DialNode(ctx, *n);
    if (c.ok()) return Dialed{*c, *n};
    if (!first) first = c.error();
  }
  return first ? first : Errorf("no nodes for %s", TargetString(region));
}

Result<std::shared_ptr<netio::Conn>> Client::DialNode(const Context& parent, const corvcfg::ZUZUNode& n) {
  if (const auto& hook = feature::HookProxyFromEnvironment.GetOrNil()) {
    Result<httpclient::Request> req = httpclient::NewRequest(parent, "GET", "https://" + n.HostName + "/");
    if (req.ok()) {
      Result<std::optional<httpclient::URL>> proxy = hook(*req);
      if (proxy.ok() && proxy->has_value()) return DialNodeUsingProxy(parent, n, **proxy);
    }
  }
  auto [node_ctx, cancel] = WithTimeout(parent, kNodeDialTimeout);
  const Context ctx = node_ctx;  // a lambda cannot capture a structured binding
  auto race = std::make_shared<Race>();
  auto wake = AfterFunc(ctx, [race] { race->Wake(); });
  const bool prefer_v6 = PreferIPv6();
  const int port = RelayPort(n);
  int started = 0;
  for (const bool v6 : {false, true}) {
    const std::string& text = v6 ? n.IPv6 : n.IPv4;
    Result<netip::Addr> own = netip::ParseAddr(text);
    if (!text.empty() && !(own.ok() && (v6 ? own->Is6() : own->Is4()))) continue;
    const std::string dest = text.empty() ? n.HostName : text;
    if (Result<netip::Addr> a = netip::ParseAddr(dest); a.ok() && (v6 ? a->Is4() : a->Is6())) continue;
    {
      MutexLock lock(race->mu);
      ++race->pending;
    }
    ++started;
    GoCounted(v6 ? "zuzu-dial6" : "zuzu-dial4", [race, ctx, dest, port, v6, delay = !v6 && prefer_v6,
                                                  dialer = dialer_, clock = clock(), resolver = resolver()] {
      if (delay) {
        // IPv6 gets a head start; a win there ends ctx and this attempt.
        qvtime::Timer t = clock->NewTimer(kIPv4Delay);
        (void)Select(Recv(t.C), Recv(ctx.Done()));
        t.ctl->Stop();
      }
      Result<std::shared_ptr<netio::Conn>> c = Error::New("dial not attempted");
      if (ctx.IsDone()) {
        c = ctx.Err();
      } else {
        Result<netip::Addr> ip = netip::ParseAddr(dest);
        if (!ip.ok()) ip = LookupFirst(*resolver, ctx, dest, v6 ? Family::kIPv6 : Family::kIPv4);
        c = ip.ok() ? dialer->DialContext(ctx, v6 ? "tcp6" : "tcp4", netip::AddrPort(*ip, port).String()) : ip.error();
      }
      if (c.ok() && !race->Deliver(c)) (*c)->Close();
      if (!c.ok()) race->Deliver(c);
    });
  }
  if (started == 0) {
    wake();
    cancel();
    return Error::New("both IPv4 and IPv6 are explicitly disabled for node");
  }
  Result<std::shared_ptr<netio::Conn>> out = Error::New("unreachable");
  {
    MutexLock lock(race->mu);
    while (!race->winner && race->pending > 0 && !ctx.IsDone()) race->cv.Wait(race->mu);
    race->done = true;
    if (race->winner) {
      out = race->winner;
    } else if (race->pending == 0) {
      out = race->first_err;
    } else {
      out = ctx.Err();
    }
  }
  wake();
  cancel();
  return out;
}

Result<std::shared_ptr<netio::Conn>> Client::DialNodeUsingProxy(const Context& ctx, const corvcfg::ZUZUNode& n,
                                                                const httpclient::URL& proxy) {
  constexpr std::string_view kAllowed = "!$%&'()*+,-.:;=[]_~";
  const bool valid = !n.HostName.empty() && std::all_of(n.HostName.begin(), n.HostName.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kAllowed.find(c) != std::string_view::npos;
  });
  if (!valid) return Errorf("zuzuhttp: invalid ZUZU node hostname %q", n.HostName);

  const std::string proxy_host = proxy.Hostname();
  const std::string proxy_addr = proxy.CanonicalAddr();
  const int proxy_port = std::stoi(proxy_addr.substr(proxy_addr.rfind(':') + 1));
  Result<netip::Addr> ip = netip::ParseAddr(proxy_host);
  if (!ip.ok()) ip = LookupFirst(*resolver(), ctx, proxy_host, Family::kAny);
  if (!ip.ok()) return ip.error();
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Conn> tcp, netio::DialTCP(ctx, netip::AddrPort(*ip, proxy_port)));
  auto closer = AfterFunc(ctx, [tcp] { tcp->Close(); });
  auto fail = [&](Error err) -> Error {
    closer();
    GoCounted("zuzu-close", [tcp] { tcp->Close(); });
    return ctx.Err() ? ctx.Err() : err;
  };
  std::shared_ptr<netio::Conn> pc = tcp;
  if (proxy.scheme == "https") {
    // The proxy is checked like any web server: system roots, its own name.
    Result<std::shared_ptr<tlsconn::Conn>> tls = tlsconn::Client(tcp, {.server_name = proxy_host});
    if (!tls.ok()) return fail(tls.error());
    if (Error err = (*tls)->Handshake(ctx)) return fail(err);
    pc = *tls;
  }

  const std::string target = JoinHostPort(n.HostName, RelayPort(n));
  std::string auth;
  if (const auto& hook = feature::HookProxyGetAuthHeader.GetOrNil()) {
    Result<std::string> v = hook(proxy);
    if (!v.ok()) {
      logf_("zuzuhttp: error getting proxy auth header for %v: %v", proxy.Redacted(), v.error());
    } else if (!v->empty()) {
      auth = Sprintf("Proxy-Authorization: %s\r\n", *v);
    }
  }
  if (Result<size_t> w = pc->Write(Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n%s\r\n", target, target, auth));
      !w.ok()) {
    return fail(w.error());
  }
  Result<httpclient::Response> resp = httpclient::http1::ReadResponse(pc, {.tunnel = true}, [](bool) {});
  if (!resp.ok()) {
    if (!ctx.Err()) logf_("zuzuhttp: CONNECT dial to %s: %v", target, resp.error());
    return fail(resp.error());
  }
  logf_("zuzuhttp: CONNECT dial to %s: %v", target, resp->status);
  if (resp->status_code != 200) {
    return fail(Errorf("invalid response status from HTTP proxy %s on CONNECT to %s: %v", proxy.Redacted(), target,
                       resp->status));
  }
  closer();
  return resp->upgraded ? resp->upgraded : pc;
}

}  // namespace halvern::zuzuhttp
