// curl downloads 256 MiB over loopback from an in-process HTTP backend, once
// through the serve reverse proxy of a backend node (an HTTP port whose "/"
// proxies to it) and once directly. Each is run five times, alternating,
// and the best speed of each counts. The last line is
// "ratio=<proxied/direct>" of the download speeds; the goal is at least 0.7.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/sprintf.h"
#include "ipn/ipnlocal/serve_glue.h"
#include "ipn/ipnlocal/serve_test_util.h"
#include "net/httpserve/httpserve.h"
#include "net/netio/socket.h"
#include "runtime/task.h"
#include "types/wire/codec.h"

namespace {

using namespace halvern;

constexpr size_t kChunk = 1 << 20;
constexpr int kChunks = 256;
constexpr int kRounds = 5;

// Bytes per second that curl reports, 0 on failure.
double CurlSpeed(const netio::Addr& addr, const std::string& host) {
  const std::string cmd = Sprintf(
      "curl -sS --max-time 300 -o /dev/null -H 'Host: %s' -w '%%{speed_download} %%{size_download}' 'http://%s/big'",
      host, addr.String());
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  double speed = 0, size = 0;
  const int n = std::fscanf(p, "%lf %lf", &speed, &size);
  if (pclose(p) != 0 || n != 2 || size != static_cast<double>(kChunk) * kChunks) return 0;
  return speed;
}

}  // namespace

int main() {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) {
    std::printf("curl is not installed\nratio=nan\n");
    return 1;
  }
  // The backend: 256 MiB of one repeated chunk.
  const std::string chunk(kChunk, 'x');
  httpserve::Server backend(*netio::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0")),
                            [&chunk](httpapi::ResponseWriter& w, const httpapi::Request&) {
                              w.Header().Set("Content-Length", std::to_string(kChunk * kChunks));
                              for (int i = 0; i < kChunks; ++i) w.Write(chunk);
                            });

  ipnlocal::testing::ServeNode node;
  ipnlocal::testing::ServeAccess::setNetworkSuffix(*node.b, "devnet.corvnet.invalid");
  // The caller is a peer, as on the mesh: its identity goes to the backend.
  ipnlocal::testing::SetServePeers(*node.b, {{2, "100.64.0.2", 10, "peer@example.com", "Peer"}});
  ipn::ServeConfig sc;
  const std::string js = Sprintf(
      R"({"TCP":{"80":{"HTTP":true}},"Web":{"node.devnet.corvnet.invalid:80":{"Handlers":{"/":{"Proxy":"%d"}}}}})",
      backend.Addr().ip.port());
  if (wire::Unmarshal(js, &sc) || node.b->SetServeConfig(sc, "")) {
    std::printf("serve configuration failed\nratio=nan\n");
    return 1;
  }
  // The node's served port on loopback, as the serve listeners hand it over.
  auto ln = *netio::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
  TaskGroup conns;
  Task accept = Go("bench-accept", [&] {
    for (;;) {
      auto c = ln->Accept();
      if (!c.ok()) return;
      auto h = ipnlocal::serveGlue::tcpHandlerForServe(*node.b, 80, *netip::ParseAddrPort("100.64.0.2:1"), nullptr);
      if (!h) {
        (void)(*c)->Close();
        continue;
      }
      conns.Go("bench-conn", [h, c = *c] { (void)h(c); });
    }
  });

  double proxied = 0, direct = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double d = CurlSpeed(backend.Addr(), "backend");
    const double p = CurlSpeed(ln->LocalAddr(), "node.devnet.corvnet.invalid");
    std::printf("round %d: direct %.1f MiB/s, proxied %.1f MiB/s\n", round, d / kChunk, p / kChunk);
    direct = std::max(direct, d);
    proxied = std::max(proxied, p);
  }
  (void)ln->Close();
  accept.Join();
  conns.Wait();
  if (direct <= 0 || proxied <= 0) {
    std::printf("ratio=nan\n");
    return 1;
  }
  std::printf("ratio=%.3f\n", proxied / direct);
  return 0;
}
