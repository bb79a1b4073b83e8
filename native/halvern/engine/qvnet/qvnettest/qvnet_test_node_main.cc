// qvnet_test_node: one qvnet::Server for the namespace tests, meant to run
// under "ip netns exec" so that all of it lives in that namespace.
//
//   qvnet_test_node --dir DIR --control-url URL --hostname NAME
//                   --auth-key-file FILE --ca-file FILE [--tun NAME]
//
// With --tun the server uses that Linux TUN device and a router that applies
// its addresses and routes with "ip". It comes up first, printing
// {"event":"up","ip4":..,"ip6":..} or {"event":"error",..}, then reads one
// JSON command a line on standard input and answers with JSON lines on
// standard output:
//
//   {"cmd":"listen","port":P}      {"event":"listening","port":P}, then for the
//                                  one connection it accepts
//                                  {"event":"received","port":P,"bytes":N,"sha256":H}
//   {"cmd":"dial","addr":A,"bytes":N[,"timeout":S]}
//                                  {"event":"sent","addr":A,"bytes":N,"sha256":H}, or
//                                  with a timeout, {"event":"unreachable","addr":A,"error":E}
//                                  when no connection is made within S seconds
//   {"cmd":"serve","port":P,"body":B}  {"event":"serving","port":P}: HTTP on P
//   {"cmd":"localapi"}             {"event":"localapi","port":P}: the node's
//                                  local API on 127.0.0.1:P (its namespace only)
//   {"cmd":"lock-key"}             {"event":"lock-key","key":K}: the node's
//                                  private network-lock key, as its profile stores it
//   {"cmd":"close"}                {"event":"closed","error":E,"tasks_before":T0,
//                                  "tasks_after":T1}, then it exits
//
// Tasks are counted as the in-process tests count them: live tasks less the
// shared timer pool's workers, before Start and after Close. The auth key is
// read from a file so that it never shows in a process list.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/localapi/localapi.h"
#include "net/httpserve/httpserve.h"
#include "net/netio/socket.h"
#include "platform/nstest/nstest.h"
#include "platform/wireguard/linux_tun.h"
#include "qvnet/qvnet.h"
#include "runtime/callback_pool.h"
#include "runtime/task.h"
#include "util/cli/cli.h"

namespace halvern::qvnettest {
namespace {

// Guards against a hang only.
constexpr auto kTasksWait = std::chrono::seconds(30);

std::mutex out_mu;

void Emit(const nlohmann::json& j) {
  std::lock_guard lk(out_mu);
  std::fprintf(stdout, "%s\n", j.dump().c_str());
  std::fflush(stdout);
}

void LogLine(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s failed", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int64_t NodeTasks() { return LiveTasks() - static_cast<int64_t>(TimerCallbackPool().Workers()); }

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    std::string s;
    for (unsigned int i = 0; i < n; ++i) s += Sprintf("%02x", static_cast<int>(d[i]));
    return s;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The privileged helper's part for the TUN device: addresses and routes
// applied with "ip", the ones dropped from the configuration removed.
class IPRouter final : public router::Router {
 public:
  IPRouter(std::string dev, logger::Logf logf) : dev_(std::move(dev)), logf_(std::move(logf)) {}
  Error Up() override { return nstest::Run({"ip", "link", "set", dev_, "up"}); }
  Error Set(const router::Config* cfg) override {
    std::set<std::string> addrs, routes;
    if (cfg != nullptr) {
      for (const auto& p : cfg->LocalAddrs.value_or(std::vector<netip::Prefix>{})) addrs.insert(p.String());
      for (const auto& p : cfg->Routes.value_or(std::vector<netip::Prefix>{})) routes.insert(p.String());
    }
    Error first;
    auto run = [&](std::vector<std::string> argv) {
      if (Error err = nstest::Run(argv); err && !first) first = err;
    };
    std::lock_guard lk(mu_);
    for (const auto& r : routes_) {
      if (!routes.contains(r)) run({"ip", "route", "del", r, "dev", dev_});
    }
    for (const auto& a : addrs_) {
      if (!addrs.contains(a)) run({"ip", "addr", "del", a, "dev", dev_});
    }
    for (const auto& a : addrs) {
      if (!addrs_.contains(a)) run({"ip", "addr", "add", a, "dev", dev_});
    }
    if (!addrs.empty()) run({"ip", "link", "set", dev_, "up"});
    for (const auto& r : routes) {
      if (!routes_.contains(r)) run({"ip", "route", "replace", r, "dev", dev_});
    }
    addrs_ = std::move(addrs);
    routes_ = std::move(routes);
    if (first) logf_("qvnet_test_node: router: %v", first);
    return first;
  }
  Error Close() override { return Set(nullptr); }

 private:
  const std::string dev_;
  const logger::Logf logf_;
  std::mutex mu_;
  std::set<std::string> addrs_, routes_;
};

struct Flags {
  std::string dir, controlURL, hostname, authKey, roots, tun;
};

// Fills `f`; the exit status when the program is to end (after --help, or
// for a usage error).
std::optional<int> ParseFlags(int argc, char** argv, Flags& f) {
  cli::Parser p("qvnet_test_node", "One qvnet::Server for the namespace tests.");
  p.String("--dir", "DIR", "the server's state", &f.dir).Required();
  p.String("--control-url", "URL", "the coordination server", &f.controlURL).Required();
  p.String("--hostname", "NAME", "the node's host name", &f.hostname);
  p.Value("--auth-key-file", "FILE", "a file holding the auth key", "", [&](const std::string& v) -> Error {
     HV_ASSIGN_OR_RETURN(f.authKey, ReadWhole(v));
     while (!f.authKey.empty() && (f.authKey.back() == '\n' || f.authKey.back() == '\r')) f.authKey.pop_back();
     if (f.authKey.empty()) return Errorf("%s is empty", v);
     return Error();
   }).Required();
  p.Value("--ca-file", "FILE", "extra root certificates (PEM)", "", [&](const std::string& v) -> Error {
     HV_ASSIGN_OR_RETURN(std::string pem, ReadWhole(v));
     f.roots += pem;
     return Error();
   }).Repeated();
  p.String("--tun", "NAME", "a Linux TUN device to use (none: userspace networking)", &f.tun);
  return p.Parse(argc, argv);
}

void AcceptOne(std::shared_ptr<netio::Listener> ln, int port) {
  Result<std::shared_ptr<netio::Conn>> c = ln->Accept();
  (void)ln->Close();
  if (!c.ok()) {
    Emit({{"event", "error"}, {"port", port}, {"error", c.error().Message()}});
    return;
  }
  Sha256 h;
  std::vector<uint8_t> buf(64 * 1024);
  int64_t n = 0;
  for (;;) {
    Result<size_t> r = (*c)->Read(buf);
    if (!r.ok() || *r == 0) break;
    h.Update(buf.data(), *r);
    n += static_cast<int64_t>(*r);
  }
  (void)(*c)->Close();
  Emit({{"event", "received"}, {"port", port}, {"bytes", n}, {"sha256", h.Hex()}});
}

// A dial given a timeout is a probe: its failure is an answer, not an error.
void DialAndSend(qvnet::Server& s, const std::string& addr, int64_t total, std::optional<int> timeout) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(timeout.value_or(120)));
  Result<std::shared_ptr<netio::Conn>> c = s.Dial(ctx, "tcp", addr);
  cancel();
  if (!c.ok()) {
    Emit({{"event", timeout ? "unreachable" : "error"}, {"addr", addr}, {"error", c.error().Message()}});
    return;
  }
  Sha256 h;
  std::vector<uint8_t> buf(64 * 1024);
  // A different stream for each destination.
  uint32_t x = static_cast<uint32_t>(std::hash<std::string>{}(addr));
  int64_t sent = 0;
  while (sent < total) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(total - sent, static_cast<int64_t>(buf.size())));
    for (size_t i = 0; i < n; ++i) {
      x = x * 1664525u + 1013904223u;
      buf[i] = static_cast<uint8_t>(x >> 24);
    }
    if (!(*c)->Write(std::span<const uint8_t>(buf.data(), n)).ok()) break;
    h.Update(buf.data(), n);
    sent += static_cast<int64_t>(n);
  }
  (void)(*c)->CloseWrite();
  // The receiver closes once it has read everything.
  std::array<uint8_t, 1> one{};
  (void)(*c)->Read(one);
  (void)(*c)->Close();
  Emit({{"event", "sent"}, {"addr", addr}, {"bytes", sent}, {"sha256", h.Hex()}});
}

// The backend's local API with full rights on a loopback port, for curl run
// in the node's namespace.
Result<int> ServeLocalAPI(qvnet::Server& s, const logger::Logf& logf,
                          std::vector<std::unique_ptr<httpserve::Server>>& servers) {
  std::shared_ptr<ipnlocal::LocalBackend> lb = s.backend_for_test();
  if (!lb) return Error::New("no backend: the server has not started");
  auto handler = std::make_shared<localapi::Handler>();
  handler->PermitRead = true;
  handler->PermitWrite = true;
  handler->set_backend(lb).set_logf(logf);
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Listener> ln,
                      netio::ListenTCP(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0)));
  const int port = ln->LocalAddr().ip.port();
  servers.push_back(std::make_unique<httpserve::Server>(
      ln, [handler](httpapi::ResponseWriter& w, const httpapi::Request& r) { handler->ServeHTTP(w, r); }));
  return port;
}

// The lock key is read from the stored profile: the backend hands out prefs
// without their private keys.
Result<std::string> StoredLockKey(qvnet::Server& s) {
  std::shared_ptr<ipnlocal::LocalBackend> lb = s.backend_for_test();
  if (!lb || !s.Store) return Error::New("no backend: the server has not started");
  HV_ASSIGN_OR_RETURN(std::string prefs, s.Store->ReadState(lb->CurrentProfile().Key));
  const nlohmann::json j = nlohmann::json::parse(prefs, nullptr, false);
  if (!j.is_object() || !j.contains("Config") || !j["Config"].is_object()) return Error::New("no stored persist");
  const std::string k = j["Config"].value("NetworkLockKey", "");
  if (k.empty()) return Error::New("no stored network-lock key");
  return k;
}

Error Run(const Flags& f) {
  const int64_t tasksBefore = NodeTasks();
  const logger::Logf logf = logger::FromLines(LogLine);
  auto s = std::make_unique<qvnet::Server>();
  s->Dir = f.dir;
  s->ControlURL = f.controlURL;
  s->Hostname = f.hostname;
  s->AuthKey = f.authKey;
  s->extra_root_cas = f.roots;
  s->DisableLogtail = true;
  s->UserLogf = logf;
  s->Logf = logf;
  if (!f.tun.empty()) {
    HV_ASSIGN_OR_RETURN(std::shared_ptr<wireguard::LinuxTun> tun, wireguard::LinuxTun::Create(f.tun, 1280));
    s->Tun = tun;
    s->NewRouter = [dev = f.tun](logger::Logf l, std::shared_ptr<wireguard::Tun>, std::shared_ptr<netmon::Monitor>,
                                 health::Tracker, std::shared_ptr<eventbus::Bus>) -> Result<std::shared_ptr<router::Router>> {
      return std::shared_ptr<router::Router>(std::make_shared<IPRouter>(dev, l));
    };
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(90));
    Result<ipnstate::Status> st = s->Up(ctx);
    cancel();
    if (!st.ok()) {
      Emit({{"event", "error"}, {"error", st.error().Message()}});
    } else {
      auto [v4, v6] = s->CorvaneIPs();
      Emit({{"event", "up"}, {"ip4", v4.String()}, {"ip6", v6.String()}});
    }
  }

  std::vector<Task> work;
  std::vector<std::unique_ptr<httpserve::Server>> servers;
  for (std::string line; std::getline(std::cin, line);) {
    const nlohmann::json cmd = nlohmann::json::parse(line, nullptr, false);
    const std::string what = cmd.is_object() ? cmd.value("cmd", "") : "";
    if (what == "listen" || what == "serve") {
      const int port = cmd.value("port", 0);
      Result<std::shared_ptr<netio::Listener>> ln = s->Listen("tcp", Sprintf(":%d", port));
      if (!ln.ok()) {
        Emit({{"event", "error"}, {"port", port}, {"error", ln.error().Message()}});
        continue;
      }
      if (what == "listen") {
        work.push_back(Go("qvnet-test-accept", [ln = *ln, port] { AcceptOne(ln, port); }));
        Emit({{"event", "listening"}, {"port", port}});
      } else {
        servers.push_back(std::make_unique<httpserve::Server>(
            *ln, [body = cmd.value("body", "")](httpapi::ResponseWriter& w, const httpapi::Request&) {
              w.Header().Set("Content-Type", "text/plain");
              w.WriteHeader(200);
              w.Write(body);
            }));
        Emit({{"event", "serving"}, {"port", port}});
      }
    } else if (what == "dial") {
      const std::string addr = cmd.value("addr", "");
      const int64_t bytes = cmd.value("bytes", int64_t{0});
      std::optional<int> timeout;
      if (cmd.contains("timeout")) timeout = cmd.value("timeout", 120);
      work.push_back(
          Go("qvnet-test-dial", [&s = *s, addr, bytes, timeout] { DialAndSend(s, addr, bytes, timeout); }));
    } else if (what == "lock-key") {
      Result<std::string> k = StoredLockKey(*s);
      if (!k.ok()) {
        Emit({{"event", "error"}, {"error", k.error().Message()}});
      } else {
        Emit({{"event", "lock-key"}, {"key", *k}});
      }
    } else if (what == "localapi") {
      Result<int> port = ServeLocalAPI(*s, logf, servers);
      if (!port.ok()) {
        Emit({{"event", "error"}, {"error", port.error().Message()}});
      } else {
        Emit({{"event", "localapi"}, {"port", *port}});
      }
    } else if (what == "close") {
      break;
    } else {
      Emit({{"event", "error"}, {"error", "unknown command: " + line}});
    }
  }
  servers.clear();
  const Error closeErr = s->Close();
  for (Task& t : work) t.Join();
  s.reset();
  const auto deadline = std::chrono::steady_clock::now() + kTasksWait;
  while (NodeTasks() > tasksBefore && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Emit({{"event", "closed"},
        {"error", closeErr ? closeErr.Message() : ""},
        {"tasks_before", tasksBefore},
        {"tasks_after", NodeTasks()}});
  return {};
}

}  // namespace
}  // namespace halvern::qvnettest

int main(int argc, char** argv) {
  halvern::qvnettest::Flags f;
  if (std::optional<int> exit = halvern::qvnettest::ParseFlags(argc, argv, f)) return *exit;
  if (halvern::Error err = halvern::qvnettest::Run(f)) {
    std::fprintf(stderr, "qvnet_test_node: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
