// The watcher over the kernel's own tables, in a network namespace of its
// own (needs root): links and routes changed with ip(8) reach the bridge as
// rebinds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/mutex.h"
#include "host/channel/main_queue.h"
#include "host/halvern/embedded_qv_core.h"
#include "host/halvern/fakebridge/fake_bridge.h"
#include "host/halvern/netlink_path_monitor.h"
#include "platform/nstest/nstest.h"

namespace velmora::core {
namespace {

namespace nstest = halvern::nstest;

TEST(NetworkWatcherInterop, RouteChangesRebindTheEngine) {
  if (std::string why = nstest::Unavailable({}); !why.empty()) GTEST_SKIP() << why;
  auto ns = nstest::Namespace::Create("vwatch" + nstest::UniqueSuffix());
  ASSERT_TRUE(ns.ok()) << ns.error().Message();

  std::unique_ptr<NetlinkPathMonitor> monitor;
  ASSERT_FALSE(nstest::InNamespace(ns->name(), [&]() -> halvern::Error {
    auto m = NetlinkPathMonitor::Open(halvern::logger::Discard);
    if (!m.ok()) return m.error();
    monitor = std::move(*m);
    return {};
  }));

  halvern::Mutex mu;
  std::vector<std::string> lines;
  auto clock = std::make_shared<halvern::qvtime::StdClock>();
  auto library = std::make_shared<FakeBridgeLibrary>();
  auto core = EmbeddedQvCore::New({library, channel::ManualMainQueue::New(clock), clock, "/state/velmora", nullptr,
                                   [&] { return std::unique_ptr<PathMonitor>(std::move(monitor)); },
                                   halvern::logger::FromLines([&](std::string_view l) {
                                     halvern::MutexLock lock(mu);
                                     lines.emplace_back(l);
                                   })});
  ASSERT_NE(core->EnsureBridge(), nullptr);
  FakeBridge& fake = *library->Made();
  core->StartNetworkWatcher();

  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns->name()});
    halvern::Error err = nstest::Run(args);
    ASSERT_FALSE(err) << err.Message();
  };
  // Waits for n rebinds, the last logged with signature; bounded against a hang.
  auto wait_rebinds = [&](size_t n, const std::string& signature) {
    const auto start = std::chrono::steady_clock::now();
    while (fake.CallCount("rebindMagicsock") < n) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
        halvern::MutexLock lock(mu);
        for (const std::string& l : lines) std::printf("log: %s\n", l.c_str());
        FAIL() << "waiting for rebind " << n;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("rebind %zu after %lld ms\n", n,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    halvern::MutexLock lock(mu);
    bool found = false;
    for (const std::string& l : lines) found |= l.find("(" + signature) != std::string::npos;
    EXPECT_TRUE(found) << signature;
  };

  // Two links with an address each (veth pairs: this kernel has no dummy
  // links); their peers and IPv6 link-local addresses stay out of the path.
  for (const char* n : {"1", "2"}) {
    const std::string dev = std::string("d") + n, peer = std::string("p") + n;
    ip({"link", "add", dev, "type", "veth", "peer", "name", peer});
    ip({"link", "set", dev, "addrgenmode", "none"});
    ip({"link", "set", peer, "addrgenmode", "none"});
    ip({"link", "set", peer, "up"});
    ip({"addr", "add", std::string("10.231.") + n + ".2/24", "dev", dev});
  }
  ip({"link", "set", "d1", "up"});
  ip({"route", "add", "default", "dev", "d1"});
  wait_rebinds(1, "d1=other");

  // The route moves to the other link: a new usable path.
  ip({"link", "set", "d1", "down"});
  ip({"link", "set", "d2", "up"});
  ip({"route", "add", "default", "dev", "d2"});
  wait_rebinds(2, "d2=other");

  EXPECT_EQ(core->Down(), std::nullopt);
  EXPECT_EQ(fake.CallCount("rebindMagicsock"), 2u);
}

}  // namespace
}  // namespace velmora::core
