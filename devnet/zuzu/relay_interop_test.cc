// The relay across network namespaces: devnet-zuzu in one, two relay
// clients in another, joined by a veth pair.
//
//   [zs-N: devnet-zuzu 10.77.0.1] --veth-- [zc-N: clients 10.77.0.2]
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "corvcfg/zuzu.h"
#include "net/netns/netns.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"
#include "types/wire/codec.h"
#include "zuzu/zuzuhttp/client.h"
#include "build_paths.h"

namespace halvern::devzuzu {
namespace {

TEST(RelayInteropTest, ClientsInAnotherNamespace) {
  const std::string why = nstest::Unavailable({"ip"});
  if (!why.empty()) GTEST_SKIP() << "relay namespace test skipped: " << why;
  const std::string suffix = nstest::UniqueSuffix();
  auto pair = nstest::CreateNamespacePair("zs-" + suffix, "zc-" + suffix, "10.77.0.1/24", "10.77.0.2/24");
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  const nstest::Namespace& server_ns = pair->a;
  const nstest::Namespace& client_ns = pair->b;

  auto dir = tlstest::CertDir::Create();
  ASSERT_TRUE(dir.ok());
  auto proc = nstest::Process::Start(server_ns.ExecArgv(
      {DEVNET_ZUZU_PROGRAM, "--state-dir", (*dir)->dir(), "--hostname", "relay.test", "--addr", "10.77.0.1",
       "--tls-port", "0", "--http-port", "0", "--stun-port", "0"}));
  ASSERT_TRUE(proc.ok()) << proc.error().Message();
  const std::string region_path = (*dir)->dir() + "/region.json";
  // Readiness: the file appears once the listeners are up.
  for (int i = 0; i < 1000 && !std::filesystem::exists(region_path); i++) usleep(10000);
  corvcfg::ZUZURegion region;
  ASSERT_FALSE(wire::Unmarshal(tlstest::ReadFile(region_path), &region));

  // The client namespace has no default route to bind to.
  netns::SetDisableBindConnToInterface({}, true);
  Error err = nstest::InNamespace(client_ns.name(), [&]() -> Error {
    const key::NodePrivate ka = key::NewNode(), kb = key::NewNode();
    auto mon = netmon::Monitor::NewStatic();
    auto get = [region] { return std::optional<corvcfg::ZUZURegion>(region); };
    auto a = zuzuhttp::Client::NewRegionClient(ka, {}, mon, get);
    auto b = zuzuhttp::Client::NewRegionClient(kb, {}, mon, get);
    auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
    Error connected = b->Connect(ctx);
    cancel();
    HV_RETURN_IF_ERROR(connected);
    const std::vector<uint8_t> pkt(1400, 0x42);
    // The server may register b only after b's Connect returned, and drops
    // a packet for a peer it does not know yet: send until one arrives, and
    // close b to end the wait if none ever does.
    std::atomic<bool> received{false};
    std::thread sender([&] {
      for (int i = 0; i < 100 && !received; i++) {
        (void)a->Send(kb.Public(), pkt);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!received) b->Close();
    });
    Error result;
    for (;;) {
      auto r = b->RecvDetail();
      if (r.err) {
        result = r.err;
        break;
      }
      auto* p = std::get_if<zuzu::ReceivedPacket>(&r.msg);
      if (!p) continue;
      if (p->source != ka.Public() || std::vector<uint8_t>(p->data.begin(), p->data.end()) != pkt) {
        result = Error::New("wrong packet");
      }
      break;
    }
    received = true;
    sender.join();
    return result;
  });
  netns::SetDisableBindConnToInterface({}, false);
  EXPECT_FALSE(err) << err.Message();
}

}  // namespace
}  // namespace halvern::devzuzu
