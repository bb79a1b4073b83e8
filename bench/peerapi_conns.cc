// Peer API requests per second, a new connection for each ("GET /" over
// loopback from eight clients at once), against a server with its
// connection caps and read deadlines as shipped and against the same server
// with deadlines off and caps no client reaches (the limiter cannot be taken
// out; what differs is the deadline work and the caps' bookkeeping under
// their defaults). Rounds alternate and the best of each counts. The last
// line is "ratio=<with/without>"; the goal is at least 0.95.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

#include "ipn/peerapi/peerapi_test_util.h"
#include "net/netio/socket.h"
#include "runtime/task.h"

namespace {

using namespace halvern;

constexpr int kClients = 8;
constexpr int kRounds = 5;
constexpr auto kRoundTime = std::chrono::seconds(2);

// One request on a fresh connection from 127.0.0.2 (the owner's laptop).
bool OneRequest(uint16_t port) {
  auto bind_as = [](std::string_view, std::string_view, int fd) -> Error {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7f000002u);
    return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 ? Error() : Error::New("bind");
  };
  Result<std::shared_ptr<netio::Conn>> c =
      netio::DialTCP(Background(), netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port), bind_as);
  if (!c.ok()) return false;
  if (!(*c)->Write(std::string_view("GET / HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n")).ok()) return false;
  std::string got;
  uint8_t buf[4096];
  for (Result<size_t> n = (*c)->Read(buf); n.ok(); n = (*c)->Read(buf)) got.append(reinterpret_cast<char*>(buf), *n);
  (void)(*c)->Close();
  return got.starts_with("HTTP/1.1 200 OK");
}

// Requests per second over one round; 0 when any failed.
double Round(uint16_t port) {
  std::atomic<int64_t> done{0};
  std::atomic<bool> failed{false};
  const auto end = std::chrono::steady_clock::now() + kRoundTime;
  const auto start = std::chrono::steady_clock::now();
  {
    TaskGroup clients;
    for (int i = 0; i < kClients; i++) {
      clients.Go("bench-client", [&] {
        while (std::chrono::steady_clock::now() < end) {
          if (!OneRequest(port)) failed = true;
          done++;
        }
      });
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return failed ? 0 : static_cast<double>(done) / secs;
}

}  // namespace

int main() {
  auto b = std::make_shared<peerapi::testing::FakeBackend>();
  peerapi::Server::Options bare;
  constexpr size_t kUnreached = std::numeric_limits<size_t>::max();
  bare.limiter = connlimit::Limiter("peerapi", {.max_total = kUnreached, .max_per_source = kUnreached});
  bare.http1.header_timeout = bare.http1.idle_timeout = bare.http1.body_read_timeout = Duration{};
  bare.http2.settings_timeout = bare.http2.idle_timeout = Duration{};
  auto [ps_with, with] = peerapi::testing::StartLoopbackServer(b);
  auto [ps_bare, without] = peerapi::testing::StartLoopbackServer(b, bare);
  if (!with || !without) {
    std::printf("cannot listen on 127.0.0.1\nratio=nan\n");
    return 1;
  }
  double best_with = 0, best_without = 0;
  for (int r = 0; r < kRounds; r++) {
    const double w = Round(with->port), wo = Round(without->port);
    std::printf("round %d: %.0f requests/s with caps and deadlines, %.0f without\n", r + 1, w, wo);
    best_with = std::max(best_with, w);
    best_without = std::max(best_without, wo);
  }
  with->Close();
  without->Close();
  if (best_with <= 0 || best_without <= 0) {
    std::printf("requests failed\nratio=nan\n");
    return 1;
  }
  std::printf("best: %.0f requests/s with, %.0f without\nratio=%.3f\n", best_with, best_without,
              best_with / best_without);
  return 0;
}
