// devnet-control: the local mesh's coordination server (--help lists its
// flags).
//
// Keeps control.db, the CA and its certificate in --state-dir DIR. The admin token is
// made on first start in DIR/admin.token (mode 0600). Once every listener is
// up it writes DIR/listen.json ({"http","https","admin"}: the addresses
// chosen), then serves until SIGINT or SIGTERM. SIGHUP reloads the policy;
// a file that fails to parse keeps the old one.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/hex.h"
#include "base/sprintf.h"
#include "devnet/control/service.h"
#include "devnet/control/sqlite_store.h"
#include "devnet/devca/devca.h"
#include "net/netio/open_file_limit.h"
#include "net/netio/socket.h"
#include "qvtime/duration.h"
#include "types/wire/codec.h"
#include "types/wire/json.h"
#include "util/cli/cli.h"
#include "util/rands/rands.h"

namespace halvern::devcontrol {
namespace {

struct Flags {
  std::string state_dir;
  std::string host_name = "localhost";
  netip::Addr addr = netip::MustParseAddr("127.0.0.1");
  int http_port = 8080;
  int tls_port = 8443;
  int admin_port = 8081;
  std::string public_url;
  ServerOptions server;
  std::vector<std::string> zuzu_regions;
  std::string challtestsrv;
  std::string policy;
  std::string script;
};

// Reads a duration that is not negative, and not zero unless `zero_ok`.
cli::Parser::ValueParser DurationFlag(Duration* out, bool zero_ok) {
  return [out, zero_ok](const std::string& v) -> Error {
    HV_ASSIGN_OR_RETURN(Duration d, qvtime::ParseDuration(v));
    if (d < Duration{}) return Errorf("negative %q", v);
    if (d == Duration{} && !zero_ok) return Errorf("must be positive, got %q", v);
    *out = d;
    return Error();
  };
}

// Fills `f`; the exit status when the program is to end (after --help, or
// for a usage error).
std::optional<int> ParseFlags(int argc, char** argv, Flags& f) {
  ServerOptions& s = f.server;
  cli::Parser p("devnet-control", "The local mesh's coordination server.");
  const std::string port_help = "; 0: any free one, -1: off";
  p.String("--state-dir", "DIR", "keeps control.db, the CA, admin.token and listen.json", &f.state_dir).Required();
  p.Value("--addr", "IP", "the address every listener binds", f.addr.String(), [&](const std::string& v) -> Error {
    HV_ASSIGN_OR_RETURN(f.addr, netip::ParseAddr(v));
    return Error();
  });
  p.String("--hostname", "NAME", "the name in the server certificate", &f.host_name);
  p.Int("--http-port", "N", "the plain HTTP port" + port_help, &f.http_port, -1, 65535);
  p.Int("--tls-port", "N", "the HTTPS port" + port_help, &f.tls_port, -1, 65535);
  p.Int("--admin-port", "N", "the admin API's port on 127.0.0.1" + port_help, &f.admin_port, -1, 65535);
  p.Value("--public-url", "URL", "the base of the URLs handed to nodes", "http://ADDR:HTTP-PORT",
          [&](const std::string& v) {
            f.public_url = v;
            return Error();
          });
  p.Value("--keepalive", "DUR", "how often an idle map poll gets a keep-alive", FormatDuration(s.keepalive),
          DurationFlag(&s.keepalive, false));
  p.String("--auto-approve", "USER", "approve this user's new nodes at once", &s.auto_approve_user);
  p.Flag("--require-machine-auth", "new nodes wait for an admin's approval", &s.require_machine_auth);
  p.Value("--ephemeral-timeout", "DUR", "remove an ephemeral node offline this long (0: never)",
          FormatDuration(s.ephemeral_timeout), DurationFlag(&s.ephemeral_timeout, true));
  p.Value("--batch", "DUR", "how long map changes are held to go out together", FormatDuration(s.batch),
          DurationFlag(&s.batch, true));
  p.Value("--delta-style", "patch|full", "how changed peers reach the nodes",
          s.delta_style == DeltaStyle::kPatch ? "patch" : "full", [&](const std::string& v) -> Error {
            if (v == "patch") {
              s.delta_style = DeltaStyle::kPatch;
            } else if (v == "full") {
              s.delta_style = DeltaStyle::kFull;
            } else {
              return Errorf("want patch or full, got %q", v);
            }
            return Error();
          });
  p.String("--dns-suffix", "SUFFIX", "the corvnet's DNS suffix", &s.dns_suffix);
  p.Strings("--zuzu-region", "FILE", "a relay region (a devnet-zuzu region.json)", &f.zuzu_regions);
  // The URL is quoted into curl's command line.
  p.Value("--challtestsrv", "URL", "pebble-challtestsrv's management API, for DNS challenges", "",
          [&](const std::string& v) -> Error {
            if (v.find('\'') != std::string::npos) return Error::New("quote in URL");
            f.challtestsrv = v;
            return Error();
          });
  p.String("--policy", "FILE", "the access policy (SIGHUP reloads it; none: allow all)", &f.policy);
  p.String("--script", "FILE", "rules (JSON) that make the server misbehave on purpose, for tests", &f.script);
  bool no_early_payload = false;
  p.Flag("--no-early-payload", "send no early payload after the Noise handshake", &no_early_payload);
  if (std::optional<int> exit = p.Parse(argc, argv)) return exit;
  s.early_payload = !no_early_payload;
  return std::nullopt;
}

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errorf("read %s failed", path);
  return ss.str();
}

Result<corvcfg::ZUZUMap> LoadZUZUMap(const std::vector<std::string>& files) {
  corvcfg::ZUZUMap m;
  auto& regions = m.Regions.emplace();
  for (const std::string& path : files) {
    HV_ASSIGN_OR_RETURN(std::string text, ReadWhole(path));
    corvcfg::ZUZURegion r;
    if (Error err = wire::Unmarshal(text, &r)) return Errorf("%s: %v", path, err);
    if (regions.contains(r.RegionID)) return Errorf("%s: region %d given twice", path, r.RegionID.value());
    regions[r.RegionID] = std::move(r);
  }
  return m;
}

// The admin token in dir/admin.token, made on first start.
Result<std::string> LoadOrCreateToken(const std::string& dir) {
  const std::string path = dir + "/admin.token";
  HV_ASSIGN_OR_RETURN(std::optional<std::string> existing, devca::ReadIfExists(path));
  if (existing) {
    std::string t = *existing;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    if (t.size() < 32) return Errorf("%s: token too short", path);
    return t;
  }
  const std::string token = rands::HexString(64);
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(path, token + "\n", 0600));
  return token;
}

// Forwards TXT records to pebble-challtestsrv's management API.
std::function<Error(const std::string&, const std::string&)> ChalltestsrvSink(const std::string& url) {
  return [url](const std::string& name, const std::string& value) -> Error {
    wire::Writer w;
    w.BeginObject();
    w.Key("host");
    w.String(name);
    w.Key("value");
    w.String(value);
    w.EndObject();
    // curl takes the JSON on its standard input; nothing from the node
    // reaches a command line.
    FILE* p = popen(("curl -sf -o /dev/null --max-time 10 -X POST -H 'Content-Type: application/json' "
                     "--data-binary @- '" + url + "/set-txt'").c_str(), "w");
    if (!p) return Error::New("challtestsrv: cannot run curl");
    const std::string body = w.Take();
    std::fwrite(body.data(), 1, body.size(), p);
    const int rc = pclose(p);
    return rc == 0 ? Error() : Errorf("challtestsrv: set-txt failed (%d)", rc);
  };
}

Error Run(Flags f) {
  // Blocked before any task starts (the store's writer is one), so only
  // sigwait sees them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Full maps are large and short-lived: with a fixed threshold they are
  // mapped apart and given back when freed, so the heap of a server whose
  // polls sit idle does not keep them.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  const logger::Logf logf =
      logger::FromLines([](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
  HV_ASSIGN_OR_RETURN(auto store, SqliteStore::Open(f.state_dir, logf));
  HV_ASSIGN_OR_RETURN(devca::ServerCert cert,
                      devca::LoadOrCreateServerCert(f.state_dir, {.host_name = f.host_name, .addrs = {f.addr}}));
  HV_ASSIGN_OR_RETURN(tlsconn::KeyPair pair, tlsconn::KeyPair::FromPEM(cert.chain_pem, cert.key_pem));
  HV_ASSIGN_OR_RETURN(std::string token, LoadOrCreateToken(f.state_dir));
  if (!f.zuzu_regions.empty()) {
    HV_ASSIGN_OR_RETURN(corvcfg::ZUZUMap m, LoadZUZUMap(f.zuzu_regions));
    f.server.zuzu_map = std::move(m);
  }
  if (!f.challtestsrv.empty()) {
    f.server.txt_sink = ChalltestsrvSink(f.challtestsrv);
  }
  std::shared_ptr<const Policy> policy = Policy::AllowAll();
  if (!f.policy.empty()) {
    HV_ASSIGN_OR_RETURN(policy, Policy::Load(f.policy));
  }
  f.server.policy = policy;
  f.server.script = std::make_shared<Script>();
  if (!f.script.empty()) HV_RETURN_IF_ERROR(f.server.script->LoadFile(f.script));
  f.server.logf = logf;

  // The public URL names the plain port, which is known only once it is
  // bound; the server is made after the listeners' ports are chosen.
  ServiceOptions sopts{.addr = f.addr, .http_port = f.http_port, .tls_port = f.tls_port,
                       .certificate = std::make_shared<tlsconn::KeyPair>(std::move(pair)),
                       .admin_port = f.admin_port, .admin_token = token, .logf = logf};
  if (f.public_url.empty()) {
    if (f.http_port == 0) {
      HV_ASSIGN_OR_RETURN(auto probe, netio::ListenTCP(netip::AddrPort(f.addr, 0)));
      sopts.http_port = probe->LocalAddr().ip.port();
      (void)probe->Close();
    }
    f.public_url = "http://" + netip::AddrPort(f.addr, static_cast<uint16_t>(sopts.http_port)).String();
  }
  f.server.public_url = f.public_url;
  HV_ASSIGN_OR_RETURN(auto server, Server::New(*store, f.server));
  HV_ASSIGN_OR_RETURN(auto svc, Service::Start(*server, sopts));

  wire::Writer w;
  w.BeginObject();
  w.Key("http");
  w.String(svc->HTTPAddr().IsValid() ? svc->HTTPAddr().String() : "");
  w.Key("https");
  w.String(svc->TLSAddr().IsValid() ? svc->TLSAddr().String() : "");
  w.Key("admin");
  w.String(svc->AdminAddr().IsValid() ? svc->AdminAddr().String() : "");
  w.Key("publicURL");
  w.String(f.public_url);
  w.EndObject();
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(f.state_dir + "/listen.json", w.Take() + "\n", 0644));
  logf("devnet-control: serving %s; noise key %v", f.public_url, server->NoiseKey().ShortString());

  for (;;) {
    int sig = 0;
    sigwait(&sigs, &sig);
    if (sig != SIGHUP) break;
    if (f.policy.empty()) continue;
    Result<std::shared_ptr<const Policy>> p = Policy::Load(f.policy);
    if (!p.ok()) {
      logf("devnet-control: policy reload failed, keeping the old one: %v", p.error());
      continue;
    }
    server->SetPolicy(*p);
    logf("devnet-control: policy reloaded");
  }
  svc->Close();
  server->Close();
  store->Close();
  return Error();
}

}  // namespace
}  // namespace halvern::devcontrol

int main(int argc, char** argv) {
  halvern::netio::RaiseOpenFileLimit();
  halvern::devcontrol::Flags flags;
  if (std::optional<int> exit = halvern::devcontrol::ParseFlags(argc, argv, flags)) return *exit;
  if (halvern::Error err = halvern::devcontrol::Run(std::move(flags))) {
    std::fprintf(stderr, "devnet-control: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
