// Random notification sequences through the bridge's notification apply,
// during a run over a fake server.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <memory>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/fake_mesh_server_test_util.h"

namespace {

using namespace halvern;

netip::Prefix RandomPrefix(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) {
    std::array<uint8_t, 4> b{};
    for (auto& x : b) x = in.ConsumeIntegral<uint8_t>();
    return netip::Prefix(netip::Addr::From4(b), in.ConsumeIntegralInRange(0, 32));
  }
  std::array<uint8_t, 16> b{};
  for (auto& x : b) x = in.ConsumeIntegral<uint8_t>();
  return netip::Prefix(netip::Addr::From16(b), in.ConsumeIntegralInRange(0, 128));
}

ipn::Notify RandomNotify(FuzzedDataProvider& in) {
  ipn::Notify n;
  if (in.ConsumeBool()) n.State = static_cast<ipn::State>(in.ConsumeIntegralInRange(0, 6));
  if (in.ConsumeBool()) {
    ipn::Prefs p;
    p.RouteAll = in.ConsumeBool();
    p.ExitNodeID = in.ConsumeRandomLengthString(16);
    if (in.ConsumeBool()) {
      auto& routes = p.AdvertiseRoutes.emplace();
      for (int i = in.ConsumeIntegralInRange(0, 4); i > 0; --i) routes.push_back(RandomPrefix(in));
    }
    n.Prefs = ipn::PrefsView(std::move(p));
  }
  if (in.ConsumeBool()) {
    corvcfg::Node self;
    auto& addrs = self.Addresses.emplace();
    for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i) addrs.push_back(RandomPrefix(in));
    n.SelfChange = corvcfg::NodeView(std::move(self));
  }
  if (in.ConsumeBool()) n.BrowseToURL = in.ConsumeRandomLengthString(64);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<bridgetest::FakeMeshServer> last;
  static auto* b = [] {
    bridge::BridgeOptions o;
    o.heartbeat = Duration::zero();
    o.arm_crash_capture = false;
    o.set_env = false;
    o.new_server = [](bridge::MeshServerConfig cfg) -> Result<std::shared_ptr<bridge::MeshServer>> {
      auto s = std::make_shared<bridgetest::FakeMeshServer>();
      s->up_blocks = true;
      s->config = std::move(cfg);
      last = s;
      return std::shared_ptr<bridge::MeshServer>(s);
    };
    return new std::shared_ptr<bridge::Bridge>(std::make_shared<bridge::Bridge>("/tmp/notify_fuzzer", std::move(o)));
  }();
  FuzzedDataProvider in(data, size);
  if ((*b)->Up("https://control.test", "", "fuzz")) return 0;
  auto srv = last;
  while (in.remaining_bytes() > 0) {
    if (!(*b)->ApplyIPNNotify(RandomNotify(in), srv)) break;
  }
  (void)(*b)->Status();
  (void)(*b)->Down();
  return 0;
}
