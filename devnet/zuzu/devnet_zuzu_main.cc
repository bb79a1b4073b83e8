// devnet-zuzu: the local mesh's relay server (--help lists its flags).
//
// Keeps its node key, CA and certificates in --state-dir DIR. /bootstrap-dns answers for
// its own host name (with the --addr addresses) and the --host names only.
// Once every listener is up
// it writes DIR/region.json (the relay-map region of this server, with the
// leaf's hash as CertName; ports 0 are replaced by the ones chosen) beside
// DIR/ca.pem, then serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/sprintf.h"
#include "corvcfg/zuzu.h"
#include "devnet/zuzu/service.h"
#include "devnet/zuzu/tls_material.h"
#include "net/netio/open_file_limit.h"
#include "types/wire/codec.h"
#include "util/cli/cli.h"

namespace halvern::devzuzu {
namespace {

struct Flags {
  std::string state_dir;
  std::string host_name = "localhost";
  std::vector<netip::Addr> addrs;
  int tls_port = 443;
  int http_port = 3340;
  int stun_port = 3478;
  int64_t region_id = 900;
  std::string region_code = "devnet";
  HostTable hosts;
};

// Fills `f`; the exit status when the program is to end (after --help, or
// for a usage error).
std::optional<int> ParseFlags(int argc, char** argv, Flags& f) {
  cli::Parser p("devnet-zuzu", "The local mesh's relay server.");
  const std::string port_help = "; 0: any free one, -1: off";
  p.String("--state-dir", "DIR", "keeps the node key, the CA, the certificates and region.json", &f.state_dir)
      .Required();
  p.String("--hostname", "NAME", "the server's name (certificate, region, /bootstrap-dns)", &f.host_name);
  p.Value("--addr", "IP", "an address to serve on", "127.0.0.1", [&](const std::string& v) -> Error {
     HV_ASSIGN_OR_RETURN(netip::Addr a, netip::ParseAddr(v));
     f.addrs.push_back(a);
     return Error();
   }).Repeated();
  p.Int("--tls-port", "N", "the relay's TLS port" + port_help, &f.tls_port, -1, 65535);
  p.Int("--http-port", "N", "the plain HTTP port" + port_help, &f.http_port, -1, 65535);
  p.Int("--stun-port", "N", "the STUN port" + port_help, &f.stun_port, -1, 65535);
  p.Value("--region-id", "N", "the relay region's ID", std::to_string(f.region_id), [&](const std::string& v) -> Error {
    HV_ASSIGN_OR_RETURN(corvcfg::ZUZURegionID id, corvcfg::ParseZUZURegionID(v));
    f.region_id = id.value();
    return Error();
  });
  p.String("--region-code", "CODE", "the relay region's code", &f.region_code);
  p.Value("--host", "NAME=IP", "a name /bootstrap-dns answers", "", [&](const std::string& v) -> Error {
     const size_t eq = v.find('=');
     if (eq == std::string::npos || !netip::ParseAddr(v.substr(eq + 1)).ok()) {
       return Errorf("want NAME=IP, got %q", v);
     }
     f.hosts[v.substr(0, eq)].push_back(v.substr(eq + 1));
     return Error();
   }).Repeated();
  if (std::optional<int> exit = p.Parse(argc, argv)) return exit;
  if (f.addrs.empty()) f.addrs.push_back(netip::MustParseAddr("127.0.0.1"));
  if (!f.hosts.contains(f.host_name)) {
    for (const netip::Addr& a : f.addrs) f.hosts[f.host_name].push_back(a.String());
  }
  return std::nullopt;
}

Result<std::string> RegionJSON(const Flags& f, const TLSMaterial& tls, const Service& first) {
  corvcfg::ZUZUNode n;
  n.Name = Sprintf("%da", f.region_id);
  n.RegionID = corvcfg::ZUZURegionID(f.region_id);
  n.HostName = f.host_name;
  n.CertName = tls.cert_name;
  // A family the server does not listen on is marked off ("none"), so
  // clients do not resolve the host name for it.
  n.IPv4 = n.IPv6 = "none";
  for (const netip::Addr& a : f.addrs) (a.Is4() ? n.IPv4 : n.IPv6) = a.String();
  n.ZUZUPort = first.TLSAddr().IsValid() ? first.TLSAddr().port() : -1;
  n.STUNPort = first.STUNAddr().IsValid() ? first.STUNAddr().port() : -1;
  corvcfg::ZUZURegion r;
  r.RegionID = n.RegionID;
  r.RegionCode = f.region_code;
  r.RegionName = "Velmora devnet";
  r.Nodes.emplace().emplace_back(std::move(n));
  return wire::Marshal(r);
}

Error Run(const Flags& f) {
  HV_ASSIGN_OR_RETURN(key::NodePrivate k, LoadOrCreateNodeKey(f.state_dir));
  HV_ASSIGN_OR_RETURN(TLSMaterial tls, LoadOrCreateTLS(f.state_dir, f.host_name, f.addrs, k.Public()));
  HV_ASSIGN_OR_RETURN(tlsconn::KeyPair pair, tlsconn::KeyPair::FromPEM(tls.chain_pem, tls.key_pem));
  const auto cert = std::make_shared<tlsconn::KeyPair>(std::move(pair));
  const logger::Logf logf =
      logger::FromLines([](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });

  // Blocked before any task starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Server server(k, {.logf = logf});
  std::vector<std::unique_ptr<Service>> services;
  // One set of caps for every address served.
  ServiceOptions opts{.tls_port = f.tls_port, .http_port = f.http_port, .stun_port = f.stun_port,
                      .certificate = cert, .hosts = f.hosts,
                      .limiter = connlimit::Limiter("zuzu", connlimit::kRelay, logf),
                      .logf = logf};
  for (const netip::Addr& a : f.addrs) {
    opts.addr = a;
    HV_ASSIGN_OR_RETURN(auto svc, Service::Start(server, opts));
    // Later addresses listen on the ports the first one chose.
    if (svc->TLSAddr().IsValid()) opts.tls_port = svc->TLSAddr().port();
    if (svc->HTTPAddr().IsValid()) opts.http_port = svc->HTTPAddr().port();
    if (svc->STUNAddr().IsValid()) opts.stun_port = svc->STUNAddr().port();
    services.push_back(std::move(svc));
  }
  HV_ASSIGN_OR_RETURN(std::string region, RegionJSON(f, tls, *services.front()));
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(f.state_dir + "/region.json", region + "\n", 0644));
  logf("devnet-zuzu: serving %s as %v; region in %s/region.json", f.host_name, k.Public().ShortString(),
       f.state_dir);

  int sig = 0;
  sigwait(&stop, &sig);
  for (auto& s : services) s->Close();
  server.Close();
  return Error();
}

}  // namespace
}  // namespace halvern::devzuzu

int main(int argc, char** argv) {
  halvern::netio::RaiseOpenFileLimit();
  halvern::devzuzu::Flags flags;
  if (std::optional<int> exit = halvern::devzuzu::ParseFlags(argc, argv, flags)) return *exit;
  if (halvern::Error err = halvern::devzuzu::Run(flags)) {
    std::fprintf(stderr, "devnet-zuzu: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
