// Protected sockets, the system DNS servers, and NativeHTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/protect.h"
#include "net/dnsmessage/builder.h"
#include "net/dnsmessage/parser.h"
#include "net/httpclient/message.h"
#include "net/httpclient/url.h"
#include "net/netio/dialer.h"
#include "net/netio/host_port.h"
#include "net/netns/netns.h"

namespace halvern::bridge {
namespace {

constexpr size_t kMaxNativeBody = 2 * 1024 * 1024;
constexpr int kMaxRedirects = 10;
constexpr Duration kNativeLimit = std::chrono::seconds(10);

Mutex g_protector_mu;
std::shared_ptr<SocketProtector> g_protector HV_GUARDED_BY(g_protector_mu);
Mutex g_dns_mu;
std::string g_system_dns HV_GUARDED_BY(g_dns_mu);

std::vector<uint8_t> BuildQuery(uint16_t id, const std::string& host, dnsmessage::Type type) {
  dnsmessage::Header h;
  h.ID = id;
  h.RecursionDesired = true;
  dnsmessage::Builder b(h);
  b.StartQuestions();
  std::string name = host;
  if (name.empty() || name.back() != '.') name += '.';
  b.Question({name, type, dnsmessage::Class::INET});
  Result<std::vector<uint8_t>> msg = b.Finish();
  return msg.ok() ? *msg : std::vector<uint8_t>{};
}

// One UDP exchange with server on port 53; the addresses answered.
Result<std::vector<netip::Addr>> AskServer(const Context& ctx, const netip::Addr& server, const std::string& host,
                                           const std::shared_ptr<SocketProtector>& p) {
  const int fd = ::socket(server.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: %s", std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (p) HV_RETURN_IF_ERROR(p->Protect(fd));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (server.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(53);
    const auto b = server.As4();
    std::memcpy(&sa->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(53);
    const auto b = server.As16();
    std::memcpy(&sa->sin6_addr, b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Errorf("connect: %s", std::strerror(errno));
  std::vector<netip::Addr> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  uint16_t id = static_cast<uint16_t>(::getpid() ^ std::chrono::steady_clock::now().time_since_epoch().count());
  for (dnsmessage::Type t : {dnsmessage::Type::A, dnsmessage::Type::AAAA}) {
    ++id;
    std::vector<uint8_t> q = BuildQuery(id, host, t);
    if (q.empty()) return Errorf("lookup %s: bad name", host);
    if (::send(fd, q.data(), q.size(), 0) < 0) return Errorf("send: %s", std::strerror(errno));
    for (;;) {
      if (ctx.IsDone()) return ctx.Err();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return Errorf("lookup %s on %s: i/o timeout", host, server.String());
      pollfd pf{fd, POLLIN, 0};
      const int pr = ::poll(&pf, 1, static_cast<int>(std::min<int64_t>(left, 100)));
      if (pr <= 0) continue;
      uint8_t buf[1500];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) return Errorf("recv: %s", std::strerror(errno));
      dnsmessage::Parser parser;
      Result<dnsmessage::Header> h = parser.Start(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (!h.ok() || h->ID != id || !h->Response) continue;  // not ours
      if (parser.SkipAllQuestions()) break;
      for (;;) {
        Result<dnsmessage::Resource> r = parser.Answer();
        if (!r.ok()) break;
        if (auto* a = std::get_if<dnsmessage::AResource>(&r->Body)) out.push_back(netip::Addr::From4(a->A));
        if (auto* a = std::get_if<dnsmessage::AAAAResource>(&r->Body)) out.push_back(netip::Addr::From16(a->AAAA));
      }
      break;
    }
  }
  if (out.empty()) return Errorf("lookup %s on %s: no such host", host, server.String());
  return out;
}

// Scheme, host and path: never the query or user information.
std::string ShownURL(const std::string& url) {
  Result<httpclient::URL> u = httpclient::ParseURL(url);
  if (!u.ok()) return "<unparsable URL>";
  return u->scheme + "://" + u->host + u->path;
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr)) return false;
  }
  return true;
}

// The target of a redirect, resolved against the URL it came from.
Result<std::string> ResolveLocation(const httpclient::URL& base, const std::string& loc) {
  if (loc.find("://") != std::string::npos) return loc;
  if (loc.starts_with("//")) return base.scheme + ":" + loc;
  if (loc.starts_with("/")) return base.scheme + "://" + base.host + loc;
  std::string dir = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
  return base.scheme + "://" + base.host + dir + loc;
}

}  // namespace

void SetAndroidProtector(std::shared_ptr<SocketProtector> p) {
  const bool set = p != nullptr;
  // The engine's own sockets: every one it makes from now on.
  netns::SetSocketProtector(set ? netns::SocketProtector([p](int fd) { return p->Protect(fd); }) : nullptr);
  {
    MutexLock l(g_protector_mu);
    g_protector = std::move(p);
  }
  ProcessLog(set ? "halvern: global HTTP transport overridden (VPN bypass active)"
                 : "halvern: protector removed, global HTTP bypass disabled");
}

std::shared_ptr<SocketProtector> LoadAndroidProtector() {
  MutexLock l(g_protector_mu);
  return g_protector;
}

void StoreSystemDNS(std::string servers) {
  MutexLock l(g_dns_mu);
  g_system_dns = std::move(servers);
}

std::vector<std::string> LoadSystemDNS() {
  std::string s;
  {
    MutexLock l(g_dns_mu);
    s = g_system_dns;
  }
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

Result<std::vector<netip::Addr>> LookupWithServers(const Context& ctx, const std::string& host,
                                                   const std::vector<std::string>& servers,
                                                   const std::shared_ptr<SocketProtector>& p) {
  Error last = Errorf("lookup %s: no DNS servers", host);
  for (const std::string& s : servers) {
    std::string text = s;
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.empty()) continue;
    Result<netip::Addr> server = netip::ParseAddr(text);
    if (!server.ok()) {
      last = server.error();
      continue;
    }
    Result<std::vector<netip::Addr>> r = AskServer(ctx, *server, host, p);
    if (r.ok()) return r;
    last = r.error();
  }
  return last;
}

httpclient::DialContextFunc ProtectedDialContext() {
  return [](const Context& ctx, std::string_view network,
            std::string_view address) -> Result<std::shared_ptr<netio::Conn>> {
    std::shared_ptr<SocketProtector> p = LoadAndroidProtector();
    netio::Dialer d;
    d.timeout = std::chrono::seconds(10);
    d.keep_alive = std::chrono::seconds(30);
    if (p) {
      d.control = [p](std::string_view, std::string_view, int fd) { return p->Protect(fd); };
      std::vector<std::string> servers = LoadSystemDNS();
      HV_ASSIGN_OR_RETURN(auto hp, netio::SplitHostPort(address));
      if (!servers.empty() && !netip::ParseAddr(hp.first).ok()) {
        HV_ASSIGN_OR_RETURN(std::vector<netip::Addr> addrs, LookupWithServers(ctx, hp.first, servers, p));
        Error last;
        for (const netip::Addr& a : addrs) {
          Result<std::shared_ptr<netio::Conn>> c = d.DialContext(ctx, network, (a.Is4() ? a.String() : "[" + a.String() + "]") + ":" + hp.second);
          if (c.ok()) return c;
          last = c.error();
        }
        return last;
      }
    }
    return d.DialContext(ctx, network, address);
  };
}

void Bridge::SetSystemDNS(const std::string& servers) {
  {
    MutexLock l(mu_);
    system_dns_ = servers;
  }
  StoreSystemDNS(servers);
  if (servers.empty()) return;
  ProcessLog(Sprintf("halvern: overriding global DNS resolver (servers=%s)", servers));
}

std::string Bridge::NativeHTTP(const std::string& method_in, const std::string& url, const std::string& headers_json,
                               const std::string& body) {
  const std::string method = method_in.empty() ? "GET" : method_in;
  // The URL as logged: its query may carry secrets.
  const std::string shown = ShownURL(url);
  ProcessLog(Sprintf("halvern: NativeHTTP: %s %s", method, shown));
  auto fail = [&](const std::string& msg) {
    ProcessLog(Sprintf("halvern: NativeHTTP: FAIL %s %s: %s", method, shown, msg));
    nlohmann::ordered_json j;
    j["ok"] = false;
    j["error"] = msg;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  if (url.empty()) return fail("url is required");
  if (!ValidMethod(method)) return fail(Sprintf("net/http: invalid method %q", method));
  httpapi::Header extra;
  if (!headers_json.empty()) {
    nlohmann::json h = nlohmann::json::parse(headers_json, nullptr, false);
    bool all_text = h.is_object();
    if (all_text) {
      for (auto it = h.begin(); it != h.end(); ++it) all_text = all_text && it->is_string();
    }
    if (all_text) {
      for (auto it = h.begin(); it != h.end(); ++it) extra.Set(httpapi::CanonicalHeaderKey(it.key()), it->get<std::string>());
    }
  }
  auto [ctx, cancel] = WithTimeout(Background(), kNativeLimit);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  httpclient::Transport transport;
  transport.dial_context = ProtectedDialContext();
  transport.disable_keep_alives = true;

  std::string cur_method = method;
  std::string cur_url = url;
  bool send_body = !body.empty();
  httpclient::Response res;
  for (int hop = 0;; ++hop) {
    Result<httpclient::Request> req = httpclient::NewRequest(ctx, cur_method, cur_url);
    if (!req.ok()) return fail(req.error().Message());
    if (req->url.scheme != "http" && req->url.scheme != "https") {
      return fail(Sprintf("unsupported protocol scheme %q", req->url.scheme));
    }
    for (const auto& [name, values] : extra.Fields()) req->header.SetValues(name, values);
    if (send_body) {
      req->body = httpapi::StringBody(body);
      req->content_length = static_cast<int64_t>(body.size());
    }
    const httpclient::URL at = req->url;
    Result<httpclient::Response> r = transport.RoundTrip(std::move(*req));
    // The URL in an error is the logged form too.
    if (!r.ok()) return fail(Sprintf("%s %s: %s", cur_method, ShownURL(cur_url), r.error().Message()));
    res = std::move(*r);
    const int code = res.status_code;
    const std::string loc = res.header.Get("Location");
    if (!(code == 301 || code == 302 || code == 303 || code == 307 || code == 308) || loc.empty()) break;
    if (hop + 1 > kMaxRedirects) {
      (void)res.body->Close();
      return fail(Sprintf("%s %s: stopped after %d redirects", cur_method, ShownURL(cur_url), kMaxRedirects));
    }
    (void)res.body->Close();
    Result<std::string> next = ResolveLocation(at, loc);
    if (!next.ok()) return fail(next.error().Message());
    cur_url = *next;
    if (code == 301 || code == 302 || code == 303) {
      if (cur_method != "GET" && cur_method != "HEAD") cur_method = "GET";
      send_body = false;
    }
  }
  std::string data;
  bool truncated = false;
  uint8_t buf[32 * 1024];
  Error read_err;
  for (;;) {
    Result<size_t> n = res.body->Read(buf);
    if (!n.ok()) {
      if (!Is(n.error(), netio::ErrEOF())) read_err = n.error();
      break;
    }
    if (*n == 0) continue;
    const size_t room = kMaxNativeBody - data.size();
    if (*n > room) {
      data.append(reinterpret_cast<const char*>(buf), room);
      truncated = true;
      break;
    }
    data.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)res.body->Close();
  if (read_err) return fail(Sprintf("read response: %v", read_err));
  nlohmann::ordered_json j;
  j["status"] = res.status_code;
  j["body"] = data;
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [name, values] : res.header.Fields()) {
    if (!values.empty()) headers[httpapi::CanonicalHeaderKey(name)] = values.front();
  }
  j["headers"] = headers;
  if (truncated) j["truncated"] = true;
  ProcessLog(Sprintf("halvern: NativeHTTP: OK %s %s → %d (%d bytes)", method, shown,
                     static_cast<int64_t>(res.status_code), static_cast<int64_t>(data.size())));
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace halvern::bridge
