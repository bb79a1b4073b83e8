// Arbitrary packets through both wrapper hooks, the gates and the link
// endpoint of a started glue whose node has mesh, service and 4via6 routes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wgengine/netstack/netstack_test_util.h"

namespace {

using namespace halvern;

struct World {
  netstack::nstest::Harness h{netstack::nstest::HarnessOptions{.with_peer = false}};
  World() {
    auto lb = std::make_shared<netstack::nstest::ScriptedBackend>();
    lb->handle_via = true;
    lb->forward_via = false;
    h.ns->CheckLocalTransportEndpoints = true;
    // Every flow is claimed here, so nothing leaves for host sockets.
    h.ns->GetTCPHandlerForFlow = [](const netip::AddrPort&, const netip::AddrPort&) {
      return std::make_pair(netstack::TCPConnHandler(), true);
    };
    h.ns->GetUDPHandlerForFlow = [](const netip::AddrPort&, const netip::AddrPort&) {
      return std::make_pair(netstack::UDPConnHandler(), true);
    };
    h.SetSelf({"192.168.1.0/24"}, R"({"svc:web":["100.65.0.1"]})");
    h.ns->UpdateIPServiceMappings({{netip::MustParseAddr("100.65.0.1"), corvcfg::ServiceName("svc:web")}});
    h.ns->UpdateActiveVIPServices({"svc:web"});
    h.Start(lb);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size < 1 || size > 65535) return 0;
  std::vector<uint8_t> b(data + 1, data + size);
  halvern::packet::Parsed p;
  p.Decode(b);
  // Addresses of echo requests go unanswered: user pings would leave the
  // machine.
  if (p.IsEchoRequest()) return 0;
  if (data[0] & 1) {
    (void)w->h.In(p);
  } else {
    (void)w->h.Out(p);
  }
  return 0;
}
