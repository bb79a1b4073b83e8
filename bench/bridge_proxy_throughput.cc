// Two velmora-host nodes on a local devnet, both with a native TUN device,
// each in its own namespace. B serves 256 MiB from an httpserve handler on
// its own address; in A, curl fetches it from B's mesh address over A's TUN
// (the reference) and through A's local SOCKS5 proxy (--socks5-hostname),
// alternating, best of the rounds. Last line ratio=<proxy/direct> (higher is
// better; the goal is at least 0.8). Needs root.
//
//   bridge_proxy_throughput [--rounds N] [--mib N]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "devnettest/devnet.h"
#include "host_pair.h"
#include "net/httpserve/httpserve.h"
#include "net/netio/socket.h"
#include "platform/nstest/nstest.h"
#include "util/cli/cli.h"
#include "build_paths.h"

namespace {

using namespace halvern;

// Each of the three waits below gets this limit for itself: the proxy's start, the direct path and
// the proxied path.
constexpr auto kWait = std::chrono::seconds(90);
constexpr int kPort = 18080;
constexpr const char* kProxy = "127.0.0.1:18015";

// Ends the output with a ratio line even on failure, so a reader of the last line finds nan rather
// than a stale or missing figure. It returns the exit code instead of exiting, so main's locals
// are still destroyed.
int Fail(const std::string& what) {
  std::cout << "bridge_proxy_throughput: " << what << "\nratio=nan" << std::endl;
  return 1;
}

// Bytes per second of one curl download, or an error with its output.
Result<double> Fetch(const nstest::Namespace& ns, const std::vector<std::string>& extra, const std::string& url,
                     int64_t want) {
  // The body goes to /dev/null, which leaves standard output to the two numbers of -w, parsed
  // below.
  std::vector<std::string> argv = {"curl", "-s", "--noproxy", "", "--max-time", "120", "-o", "/dev/null", "-w",
                                   "%{size_download} %{speed_download}"};
  // The extra options come after the defaults because curl takes the last value of a repeated
  // option: the probe's --max-time 5 replaces 120.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  std::string out;
  // The limit here is longer than curl's own 120 seconds, so a slow download normally ends with
  // curl's own error.
  if (Error err = ns.Exec(argv, &out, {.timeout_seconds = 180})) return Error::New(err.Message() + "\n" + out);
  std::istringstream in(out);
  int64_t size = 0;
  double speed = 0;
  in >> size >> speed;
  // Without --fail, curl also succeeds on an HTTP error page, so the byte count is what proves the
  // right body came. Output that doesn't parse leaves a zero and fails here too.
  if (size != want || speed <= 0) return Error::New("short download: " + out);
  return speed;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int64_t mib = 256;
  cli::Parser p("bridge_proxy_throughput",
                "A download from a peer through the local SOCKS5 proxy against one over the TUN device.");
  p.Int("--rounds", "N", "rounds, each fetching both ways; the best counts", &rounds, 1);
  p.Int("--mib", "N", "the download's size in MiB", &mib, 1, int64_t{1} << 20);
  if (std::optional<int> exit = p.Parse(argc, argv)) return *exit;
  if (std::string why = nstest::Unavailable({"ip", "curl"}); !why.empty()) return Fail("cannot run: " + why);
  // 256 MiB becomes 268435456 bytes.
  const int64_t total = mib << 20;
  const auto dir = std::filesystem::temp_directory_path() / ("bridge_proxy_throughput." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Declared before the pair, so it is destroyed after it, and the directory outlives the nodes
  // that use it, on early returns too.
  struct Cleanup {
    std::filesystem::path d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};

  bench::HostPair pair({.dir = dir,
                         .tag = "bp",
                         .subnet = "10.67.0",
                         .host_program = VELMORA_HOST_PROGRAM,
                         .control_program = DEVNET_CONTROL_PROGRAM,
                         .zuzu_program = DEVNET_ZUZU_PROGRAM});
  if (Error err = pair.Start()) return Fail(err.Message());
  bench::HostNode& a = pair.a();
  bench::HostNode& b = pair.b();
  const std::string ipB = b.Last("ipv4");

  // B's web server listens in B's namespace; the mesh reaches it through
  // B's TUN device.
  std::shared_ptr<netio::Listener> ln;
  // A socket stays in the network namespace it was created in, so only the listen call has to run
  // inside B's.
  if (Error err = nstest::InNamespace(b.ns->name(), [&]() -> Error {
        auto r = netio::ListenTCP(netip::MustParseAddrPort(Sprintf("0.0.0.0:%d", kPort)));
        if (!r.ok()) return r.error();
        ln = *r;
        return Error();
      })) {
    return Fail("listen in b: " + err.Message());
  }
  const std::string chunk(1 << 20, 'x');
  // Any path but /blob gets the 2-byte "ok" that the probes expect. A blob is at least 1 MiB, so
  // size 2 can't mean one.
  httpserve::Server web(ln, [&](httpapi::ResponseWriter& w, const httpapi::Request& r) {
    const int64_t size = r.path == "/blob" ? total : 2;
    w.Header().Set("Content-Length", std::to_string(size));
    w.Header().Set("Content-Type", "application/octet-stream");
    if (size == 2) return w.Write("ok");
    // The total is a whole number of MiB, so full chunks add up to exactly Content-Length: 256
    // writes for 256 MiB. A finished request context ends the loop early.
    for (int64_t sent = 0; sent < size && !r.ctx.IsDone(); sent += static_cast<int64_t>(chunk.size())) {
      w.Write(chunk);
    }
  });

  a.Send(std::string("proxy start socks5 ") + kProxy + "\n");
  if (!devnettest::WaitUntil([&] { return a.Out().find(std::string("\"addr\":\"") + kProxy + "\"") != std::string::npos; },
                             kWait)) {
    return Fail("proxy did not start:\n" + a.Out());
  }
  const std::string url = Sprintf("http://%s:%d/blob", ipB, kPort);
  const std::string ping = Sprintf("http://%s:%d/ping", ipB, kPort);
  // Both paths must carry a small reply before anything is timed, so set-up delays stay out of the
  // rounds.
  if (!devnettest::WaitUntil([&] { return Fetch(*a.ns, {"--max-time", "5"}, ping, 2).ok(); }, kWait) ||
      !devnettest::WaitUntil([&] { return Fetch(*a.ns, {"--socks5-hostname", kProxy}, ping, 2).ok(); }, kWait)) {
    return Fail("no path from a to b:\n" + a.Log() + b.Log());
  }
  double direct = 0, proxied = 0;
  for (int i = 0; i < rounds; i++) {
    Result<double> d = Fetch(*a.ns, {}, url, total);
    if (!d.ok()) return Fail("direct: " + d.error().Message() + "\n" + a.Log());
    // Runs after the direct download has finished, so the two never compete for the machine.
    Result<double> p = Fetch(*a.ns, {"--socks5-hostname", kProxy}, url, total);
    if (!p.ok()) return Fail("proxy: " + p.error().Message() + "\n" + a.Log());
    std::printf("round %d: direct %.1f MiB/s, proxy %.1f MiB/s\n", i + 1, *d / (1 << 20), *p / (1 << 20));
    // The two maxima are independent and may come from different rounds: direct 400 then 500 and
    // proxy 450 then 300 give 450/500 = 0.9.
    direct = std::max(direct, *d);
    proxied = std::max(proxied, *p);
  }
  for (bench::HostNode* n : {&a, &b}) n->Send("down\n");
  for (bench::HostNode* n : {&a, &b}) n->Stop();
  std::printf("direct (over A's TUN): %.1f MiB/s\nproxy (SOCKS5 on A): %.1f MiB/s\n", direct / (1 << 20),
              proxied / (1 << 20));
  std::printf("ratio=%.3f\n", proxied / direct);
  return 0;
}
