// Desk video through devnet-deskrelay across real namespaces: the relay
// runs in its own namespace at 198.51.100.7 (a global unicast address, so no
// allow knob), the two bridges of the test bed in the other. Video flows
// through the relay; once the relay program is killed the session moves to
// TCP video on the mesh.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "platform/nstest/nstest.h"
#include "types/key/node.h"
#include "build_paths.h"

namespace halvern::bridge {
namespace {

using std::chrono::milliseconds;

// One session is taken through pairing on a real relay process, frames arriving, the relay being
// stopped, and frames arriving again over TCP. The bridges live inside a callback run in the
// second namespace, which hands its first failure out as an Error for the test body to check. Each
// phase runs only if the one before left no error. Progress is judged from outside, by polling the
// viewer's stats text and the number of frames in the sink.
bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Checks every 20 ms and once more after the limit, so a condition that came true during the last
// sleep still counts.
bool WaitFor(const std::function<bool()>& f, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return f();
}

// Each node sees the other through a mesh relay, so the viewer wants the
// desk relay.
void SetRelayed(desktest::TwoBridges& t) {
  for (int i = 0; i < 2; i++) {
    desktest::MeshNode& self = i == 0 ? *t.mesh.a() : *t.mesh.b();
    desktest::MeshNode& other = i == 0 ? *t.mesh.b() : *t.mesh.a();
    ipnstate::PeerStatus p;
    // The IDs cross over: node a's status lists nB, and node b's lists nA.
    p.ID = corvcfg::StableNodeID(i == 0 ? "nB" : "nA");
    p.HostName = other.name();
    p.CorvaneIPs = std::vector<netip::Addr>{other.addr()};
    p.Online = true;
    p.Relay = "fra";
    self.Api([&](bridgetest::FakeApi& api) {
      // Starts the peer map afresh, so the entry added below is its only one.
      api.status.Peer.emplace();
      std::array<uint8_t, 32> raw{};
      // Makes the two keys differ: the first byte is 1 for i = 0 and 2 for i = 1.
      raw[0] = uint8_t(i + 1);
      (*api.status.Peer)[key::NodePublicFromRaw32(raw)] = p;
    });
  }
}

TEST(DeskRelayInterop, VideoThroughTheRelayThenTCPOnceItDies) {
  if (std::string why = nstest::Unavailable({"ip"}); !why.empty()) GTEST_SKIP() << why;
  const std::string sfx = nstest::UniqueSuffix();
  Result<nstest::NamespacePair> pair =
      nstest::CreateNamespacePair("drr" + sfx, "drh" + sfx, "198.51.100.7/24", "198.51.100.1/24");
  if (!pair.ok()) GTEST_SKIP() << "namespaces: " << pair.error().Message();
  char tmpl[] = "/tmp/deskrelay_interop.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Result<nstest::Process> relay = nstest::Process::Start(pair->a.ExecArgv(
      {DEVNET_DESKRELAY_PROGRAM, "--state-dir", dir, "--addr", "198.51.100.7", "--port", "3478"}));
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  // The relay is taken to be up once this file can be opened, so the viewer does not connect
  // before then.
  ASSERT_TRUE(WaitFor([&] { return std::ifstream(dir + "/listen.json").good(); }, std::chrono::seconds(30)));

  // The bridges are built in here so that their sockets open in this namespace. The callback
  // returns an Error because gtest's ASSERT macros need a function returning void.
  Error err = nstest::InNamespace(pair->b.name(), [&]() -> Error {
    desktest::TwoBridges t{{.drive_clocks = true}};
    std::shared_ptr<Bridge> host = t.b.b, viewer = t.a.b;
    if (!Has(host->EnableDeskStream(true), R"("running":true)")) return Error::New("desk host did not start");
    // Held weakly so the callback does not keep the bridge alive; a frame that comes after it is
    // gone is dropped.
    t.capturer->SetFrameCallback([b = std::weak_ptr<Bridge>(host)](std::span<const uint8_t> f, const std::string& m) {
      if (std::shared_ptr<Bridge> br = b.lock()) br->OnDeskFrame(f, m);
    });
    // Needed before the connect, since the peer status is what makes the viewer want the relay.
    SetRelayed(t);
    const std::string init = viewer->DeskStreamConnect(t.mesh.b()->addr().String(),
                                                       R"({"relay":"198.51.100.7:3478","ticket":"interop"})", false);
    Error out;
    // From here failures are kept in out rather than returned at once, so the streams are closed
    // on every path.
    if (!Has(init, R"("ok":true)")) out = Errorf("connect: %s", init);
    auto frames = [&] { return t.sink->Frames().size(); };
    if (!out && !WaitFor([&] { return Has(viewer->DeskStreamStats(1), R"("transport":"udprelay")"); },
                         std::chrono::seconds(30))) {
      out = Errorf("not on the relay: %s", viewer->DeskStreamStats(1));
    }
    // Counted only once the stats name the relay, so earlier frames prove nothing: with 40 here,
    // the wait needs at least 51.
    const size_t before = frames();
    if (!out && !WaitFor([&] { return frames() > before + 10; }, std::chrono::seconds(30))) {
      out = Error::New("no video through the relay");
    }
    if (!out) {
      relay->Stop();
      const auto killed = std::chrono::steady_clock::now();
      if (!WaitFor([&] { return Has(viewer->DeskStreamStats(1), R"("transport":"tcp")"); }, std::chrono::seconds(60))) {
        out = Errorf("not on TCP 60 s after the relay died: %s", viewer->DeskStreamStats(1));
      } else {
        std::printf("on tcp video %lld ms after the relay died\n",
                    static_cast<long long>(std::chrono::duration_cast<milliseconds>(
                                               std::chrono::steady_clock::now() - killed)
                                               .count()));
        // A new baseline, so frames that came through the relay cannot pass for TCP video.
        const size_t on_tcp = frames();
        if (!WaitFor([&] { return frames() > on_tcp + 10; }, std::chrono::seconds(30))) {
          out = Error::New("no video over TCP");
        }
      }
    }
    viewer->CloseAllDeskStreams();
    return out;
  });
  EXPECT_FALSE(err) << err.Message();
  std::string rm = "rm -rf '" + dir + "'";
  (void)!std::system(rm.c_str());
}

}  // namespace
}  // namespace halvern::bridge
