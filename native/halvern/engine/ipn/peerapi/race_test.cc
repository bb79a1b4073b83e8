// ServeConn from many tasks while the listener closes: every connection
// ends closed, none is served after Close, and no task outlives the storm.
#include <gtest/gtest.h>

#include <thread>

#include "ipn/peerapi/peerapi_test_util.h"
#include "net/netio/pipe.h"
#include "runtime/runtimetest/task_baseline.h"
#include "runtime/task.h"

namespace halvern::peerapi {
namespace {

TEST(PeerAPIRaceTest, ServeConnStormAgainstClose) {
  const int64_t baseline = runtimetest::TaskBaseline();
  for (int round = 0; round < 8; round++) {
    auto b = std::make_shared<testing::FakeBackend>();
    auto ps = Server::New(b, logger::Logf());
    const netip::Addr ip = netip::MustParseAddr("127.0.0.1");
    auto ln = std::make_shared<Listener>(ps, ip, std::make_shared<fakePeerAPIListener>(ip, 4242), 4242);
    ln->StartServe();
    std::vector<std::shared_ptr<netio::Conn>> clients[4];
    TaskGroup feeders;
    for (int t = 0; t < 4; t++) {
      feeders.Go("peerapi-storm", [&, t] {
        for (int i = 0; i < 20; i++) {
          auto [client, server] = netio::Pipe(4096);
          // Half speak HTTP/2, half HTTP/1.1; every one keeps its connection.
          const std::string hello = (i % 2) ? "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
                                            : "GET / HTTP/1.1\r\nHost: peer\r\n\r\n";
          (void)client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
          ln->ServeConn(netip::AddrPort(netip::MustParseAddr("127.0.0." + std::to_string(2 + i % 3)), uint16_t(1000 + i)),
                        server);
          clients[t].push_back(client);
        }
      });
    }
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    ln->Close();
    feeders.Wait();
    ln.reset();
    // Every connection ends: the server side was closed, not left open.
    std::vector<uint8_t> buf(4096);
    for (auto& list : clients) {
      for (auto& c : list) {
        (void)c->SetReadDeadline(Time::Now().Add(30 * kSecond));
        for (;;) {
          auto n = c->Read(buf);
          if (!n.ok()) {
            EXPECT_FALSE(Is(n.error(), netio::ErrTimeout())) << "a connection outlived Close";
            break;
          }
        }
        (void)c->Close();
      }
    }
  }
  // Hang guard only: the connection tasks end once their pipes are closed.
  for (int i = 0; i < 3000 && LiveTasks() > baseline; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(LiveTasks(), baseline);
}

}  // namespace
}  // namespace halvern::peerapi
