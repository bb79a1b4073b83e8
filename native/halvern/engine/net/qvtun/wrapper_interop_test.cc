// The wrapper over a real TUN device with the kernel's offloads, in network
// namespaces: the kernel's ping reaches the service address, and TCP between
// two namespaces joined by a pump from one wrapper's Read to the other's
// Write keeps its segments within the MTU on the filter's side while the
// device still joins them on write. Needs root, ip, ping, nc and sha256sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "net/qvtun/wrapper.h"
#include "net/qvtun/wrapper_test_util.h"
#include "platform/nstest/nstest.h"
#include "platform/wireguard/linux_tun.h"
#include "types/wire/codec.h"
#include "wgengine/filter/match.h"

namespace halvern::qvtun {
namespace {

constexpr int kMTU = 1280;
// Read and Write use the same offset, so a pump can hand the buffers of one wrapper to the other
// without moving the packets.
constexpr size_t kOffset = 16;

filter::AddrSet MeshNets() {
  prefixtable::IPSet::Builder b;
  b.AddPrefix(netip::MustParsePrefix("100.64.0.0/10"));
  b.AddPrefix(netip::MustParsePrefix("fd7a::/16"));
  return std::move(b).Build();
}

std::shared_ptr<filter::Filter> AdmitMesh() {
  // The rule names IPv4 sources alone, which is enough for the TCP test; an IPv6 packet would
  // match no rule here.
  std::vector<corvcfg::FilterRule> rules;
  EXPECT_FALSE(wire::Unmarshal(R"([{"SrcIPs":["100.64.0.0/10"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}])",
                               &rules));
  return filter::Filter::New(filter::MatchesFromFilterRules(rules).first, nullptr, MeshNets(), std::nullopt, nullptr,
                             logger::Discard);
}

// One namespace with a wrapped TUN device carrying `addr`.
struct Node {
  // Empty until Up succeeds in creating the namespace. Being the first member it is destroyed
  // last, after this node has let go of the wrapper and the device.
  std::optional<nstest::Namespace> ns;
  std::shared_ptr<wireguard::LinuxTun> tun;
  std::shared_ptr<Wrapper> w;
  usermetric::Registry reg;
  std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::New();

  // Stops at the first error, which can leave w null. On success the wrapper is still not started,
  // so the caller can add addresses, a filter and hooks before packets flow.
  Error Up(const std::string& name, const std::string& ifname) {
    auto n = nstest::Namespace::Create(name);
    if (!n.ok()) return n.error();
    ns.emplace(std::move(*n));
    // A network device belongs to the namespace in which it is created, so Create has to run
    // inside it; the wrapper is then built outside on the open device.
    HV_RETURN_IF_ERROR(nstest::InNamespace(ns->name(), [&]() -> Error {
      auto t = wireguard::LinuxTun::Create(ifname, kMTU, /*offloads=*/true);
      if (!t.ok()) return t.error();
      tun = *t;
      return Error();
    }));
    w = Wrapper::Wrap(logger::Discard, tun, reg, bus);
    HV_RETURN_IF_ERROR(ns->Exec({"ip", "link", "set", ifname, "up"}));
    return Error();
  }
  ~Node() {
    // Null when Up failed early. After a test that closed the wrapper itself this is a second
    // Close, which does nothing more.
    if (w) w->Close();
    bus->Close();
  }
};

// Reads the wrapper until it closes, handing each batch to `sink`.
std::thread Pump(Wrapper& from, std::function<void(std::span<const std::span<uint8_t>>)> sink) {
  // The thread keeps a reference to the wrapper, so the wrapper must outlive it: close the
  // wrapper, then join.
  return std::thread([&from, sink = std::move(sink)] {
    const size_t batch = from.BatchSize();
    std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(kOffset + 65535 - 8 - 40));
    std::vector<uint8_t*> ptrs;
    for (auto& s : storage) ptrs.push_back(s.data());
    std::vector<size_t> sizes(batch);
    std::vector<std::span<uint8_t>> bufs;
    for (;;) {
      auto n = from.Read(ptrs, sizes, kOffset);
      if (!n.ok()) return;
      bufs.clear();
      // The span covers headroom and packet, as Write wants it: a packet of 1280 bytes gives a
      // span of 16 + 1280 = 1296.
      for (size_t i = 0; i < *n; i++) bufs.emplace_back(ptrs[i], kOffset + sizes[i]);
      // The sink must be done with the buffers when it returns, because the next Read fills the
      // same storage. A null sink discards the batch.
      if (sink) sink(bufs);
    }
  });
}

// Runs f when it goes out of scope, also when an assertion ends the test.
struct AtExit {
  std::function<void()> f;
  ~AtExit() { f(); }
};

class WrapperInteropTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = nstest::Unavailable({"ip", "ping", "nc", "sha256sum", "ss"});
    if (!why.empty()) GTEST_SKIP() << "TUN wrapper interop tests skipped: " << why;
    // Keeps names of parallel runs apart. Linux allows 15 characters in an interface name, so the
    // three-letter prefixes leave 12 for the suffix.
    sfx_ = nstest::UniqueSuffix();
  }
  std::string sfx_;
};

TEST_F(WrapperInteropTest, AnswersPingToServiceAddress) {
  Node a;
  ASSERT_FALSE(a.Up("qvt-p-" + sfx_, "qvp" + sfx_));
  ASSERT_TRUE(a.tun->offloads());
  const std::string dev = "qvp" + sfx_;
  ASSERT_FALSE(a.ns->Exec({"ip", "addr", "add", "100.64.0.1/32", "dev", dev}));
  // Routes the service address into the device, so the kernel's echo request comes out of Read,
  // where the wrapper answers it by writing to the device. The sink can therefore be null.
  ASSERT_FALSE(a.ns->Exec({"ip", "route", "add", "100.100.100.100/32", "dev", dev}));
  // With nodad the address is usable at once; otherwise it would stay tentative during duplicate
  // address detection and the ping could fail.
  ASSERT_FALSE(a.ns->Exec({"ip", "-6", "addr", "add", "fd7a:115c:a1e0::1/128", "dev", dev, "nodad"}));
  ASSERT_FALSE(a.ns->Exec({"ip", "-6", "route", "add", "fd7a:115c:a1e0::53/128", "dev", dev}));
  a.w->Start();
  std::thread reader = Pump(*a.w, nullptr);
  // Declared after the thread, so it runs first and joins it. Destroying a joinable std::thread
  // would end the process.
  AtExit stop{[&] {
    a.w->Close();
    reader.join();
  }};
  std::string out;
  EXPECT_FALSE(a.ns->Exec({"ping", "-c", "1", "-w", "20", "100.100.100.100"}, &out)) << out;
  EXPECT_FALSE(a.ns->Exec({"ping", "-6", "-c", "1", "-w", "20", "fd7a:115c:a1e0::53"}, &out)) << out;
}

TEST_F(WrapperInteropTest, InjectionsWakeAReadWaitingOnTheDevice) {
  Node a;
  ASSERT_FALSE(a.Up("qvt-w-" + sfx_, "qvw" + sfx_));
  a.w->Start();
  testutil::ExpectInjectionsWakeReads(*a.w);
}

TEST_F(WrapperInteropTest, TCPAcrossTwoWrappersKeepsOffloads) {
  Node a, b;
  const std::string da = "qva" + sfx_, db = "qvb" + sfx_;
  ASSERT_FALSE(a.Up("qvt-a-" + sfx_, da));
  ASSERT_FALSE(b.Up("qvt-b-" + sfx_, db));
  ASSERT_FALSE(a.ns->Exec({"ip", "addr", "add", "100.64.0.1/32", "dev", da}));
  ASSERT_FALSE(a.ns->Exec({"ip", "route", "add", "100.64.0.2/32", "dev", da}));
  ASSERT_FALSE(b.ns->Exec({"ip", "addr", "add", "100.64.0.2/32", "dev", db}));
  ASSERT_FALSE(b.ns->Exec({"ip", "route", "add", "100.64.0.1/32", "dev", db}));

  // Atomic because the hook runs on both pump threads.
  std::atomic<size_t> largest{0};
  for (Node* n : {&a, &b}) {
    n->w->SetFilter(AdmitMesh());
    n->w->PostFilterPacketOutboundToWireGuard = [&largest](packet::Parsed& p, Wrapper&) {
      size_t seen = largest.load();
      // A failed exchange reloads seen, and the size is compared again. If seen is 60 and another
      // thread stores 900 first, a packet of 1280 fails once, sees 900 and then stores 1280; one
      // of 800 gives up.
      while (p.Buffer().size() > seen && !largest.compare_exchange_weak(seen, p.Buffer().size())) {
      }
      return filter::Response::kAccept;
    };
    n->w->Start();
  }
  std::thread ab = Pump(*a.w, [&](std::span<const std::span<uint8_t>> bufs) { (void)b.w->Write(bufs, kOffset); });
  std::thread ba = Pump(*b.w, [&](std::span<const std::span<uint8_t>> bufs) { (void)a.w->Write(bufs, kOffset); });
  AtExit stop{[&] {
    // Both wrappers are closed before either join, since each pump ends when the wrapper it reads
    // from closes, and its sink still writes to the other one.
    a.w->Close();
    b.w->Close();
    ab.join();
    ba.join();
  }};

  char dir[] = "/tmp/qvtun-interop-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string src = std::string(dir) + "/src", dst = std::string(dir) + "/dst";
  // 100 << 20 is 104857600 bytes, enough for a long transfer with full segments in flight.
  ASSERT_FALSE(nstest::Run({"head", "-c", std::to_string(100 << 20), "/dev/urandom"}, nullptr,
                           nstest::RunOptions{"", src}));
  nstest::RunOptions listen_opts;
  listen_opts.stdout_path = dst;
  listen_opts.timeout_seconds = 300;
  auto listener = nstest::Process::Start(b.ns->ExecArgv({"nc", "-l", "100.64.0.2", "5001"}), listen_opts);
  ASSERT_TRUE(listener.ok());
  // The listener is there once ss lists it (bounded by count, not time).
  bool ready = false;
  for (int i = 0; i < 1000 && !ready; i++) {
    std::string out;
    (void)b.ns->Exec({"ss", "-ltn"}, &out);
    ready = out.find("100.64.0.2:5001") != std::string::npos;
  }
  ASSERT_TRUE(ready);
  nstest::RunOptions send_opts;
  send_opts.stdin_path = src;
  send_opts.timeout_seconds = 300;
  // With -N nc shuts down its sending side at the end of the file; that is how the listener learns
  // to finish.
  Error err = a.ns->Exec({"nc", "-N", "100.64.0.2", "5001"}, nullptr, send_opts);
  ASSERT_FALSE(err) << err.Message();
  // The listener must have exited before dst is hashed, or the tail of the file might not be
  // written yet.
  EXPECT_EQ(listener->Wait(60), 0);

  std::string sums;
  ASSERT_FALSE(nstest::Run({"sha256sum", src, dst}, &sums));
  // sha256sum prints 64 hex digits and then the file name, one file per line, so the second sum
  // starts right after the first newline.
  const std::string first = sums.substr(0, 64), second = sums.substr(sums.find('\n') + 1, 64);
  EXPECT_EQ(first, second) << sums;
  EXPECT_LE(largest.load(), size_t(kMTU));
  // Shows that the hook saw near-full data segments; acknowledgements alone would also satisfy the
  // MTU bound.
  EXPECT_GT(largest.load(), 1000u);
  // At least one side must have merged segments on write, or the offload was not in use.
  EXPECT_GT(a.tun->joined_writes() + b.tun->joined_writes(), 0u);
  (void)nstest::Run({"rm", "-rf", dir});
}

}  // namespace
}  // namespace halvern::qvtun
