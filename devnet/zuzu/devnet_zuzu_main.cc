// devnet-zuzu: the local mesh's relay server.
//
//   devnet-zuzu --state-dir DIR [--hostname NAME] [--addr IP]... [--tls-port N]
//               [--http-port N] [--stun-port N] [--region-id N] [--region-code C]
//               [--host NAME=IP]...
//
// Keeps its node key, CA and certificates in DIR. /bootstrap-dns answers for
// its own host name (with the --addr addresses) and the --host names only.
// Once every listener is up
// it writes DIR/region.json (the relay-map region of this server, with the
// leaf's hash as CertName; ports 0 are replaced by the ones chosen) beside
// DIR/ca.pem, then serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/sprintf.h"
#include "corvcfg/zuzu.h"
#include "devnet/zuzu/service.h"
#include "devnet/zuzu/tls_material.h"
#include "types/wire/codec.h"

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

Result<int> ParsePort(const std::string& flag, const std::string& v) {
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < -1 || n > 65535) return Errorf("%s: invalid port %q", flag, v);
  return static_cast<int>(n);
}

Result<Flags> ParseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; i++) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Errorf("%s: missing value", flag);
    const std::string v = argv[++i];
    if (flag == "--state-dir") {
      f.state_dir = v;
    } else if (flag == "--hostname") {
      f.host_name = v;
    } else if (flag == "--addr") {
      HV_ASSIGN_OR_RETURN(netip::Addr a, netip::ParseAddr(v));
      f.addrs.push_back(a);
    } else if (flag == "--tls-port") {
      HV_ASSIGN_OR_RETURN(f.tls_port, ParsePort(flag, v));
    } else if (flag == "--http-port") {
      HV_ASSIGN_OR_RETURN(f.http_port, ParsePort(flag, v));
    } else if (flag == "--stun-port") {
      HV_ASSIGN_OR_RETURN(f.stun_port, ParsePort(flag, v));
    } else if (flag == "--region-id") {
      HV_ASSIGN_OR_RETURN(corvcfg::ZUZURegionID id, corvcfg::ParseZUZURegionID(v));
      f.region_id = id.value();
    } else if (flag == "--region-code") {
      f.region_code = v;
    } else if (flag == "--host") {
      const size_t eq = v.find('=');
      if (eq == std::string::npos || !netip::ParseAddr(v.substr(eq + 1)).ok()) {
        return Errorf("--host: want NAME=IP, got %q", v);
      }
      f.hosts[v.substr(0, eq)].push_back(v.substr(eq + 1));
    } else {
      return Errorf("unknown flag %s", flag);
    }
  }
  if (f.state_dir.empty()) return Error::New("--state-dir is required");
  if (f.addrs.empty()) f.addrs.push_back(netip::MustParseAddr("127.0.0.1"));
  if (!f.hosts.contains(f.host_name)) {
    for (const netip::Addr& a : f.addrs) f.hosts[f.host_name].push_back(a.String());
  }
  return f;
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

Error Run(int argc, char** argv) {
  HV_ASSIGN_OR_RETURN(Flags f, ParseFlags(argc, argv));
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
  if (halvern::Error err = halvern::devzuzu::Run(argc, argv)) {
    std::fprintf(stderr, "devnet-zuzu: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
