#include "halvern/bridge/desktest/two_bridges.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "qvtime/clock.h"
#include "types/key/node.h"

namespace halvern::desktest {

namespace {

std::function<void(bridge::BridgeOptions&)> NodeOptions(std::shared_ptr<MeshNode> node, bool system_clock) {
  return [node = std::move(node), system_clock](bridge::BridgeOptions& o) {
    o.new_server = FakeMesh::ServerFactory(node);
    if (system_clock) o.clock = std::make_shared<qvtime::StdClock>();
  };
}

}  // namespace

TwoBridges::TwoBridges(TwoBridgesOptions opts)
    : mesh(std::move(opts.pump_clock), opts.seed, std::move(opts.netns)),
      capturer(std::make_shared<SyntheticCapturer>(DeskFrameCallback{}, nullptr, opts.screen)),
      a(NodeOptions(mesh.a(), opts.system_clocks)),
      b(NodeOptions(mesh.b(), opts.system_clocks)) {
  if (opts.register_capturer) b.b->SetDeskCapturer(capturer);
  b.b->SetDeskHIDInjector(hid);
  b.b->SetDeskClipboard(host_clipboard);
  b.b->SetDeskAudioCapturer(audio_capturer);
  b.b->SetDeskDragExtractor(drag);
  b.b->SetDeskViewersListener(viewers);
  a.b->SetDeskStreamSink(sink);
  a.b->SetDeskAudioSink(audio_sink);
  a.b->SetDeskClipboard(viewer_clipboard);
  a.b->SetDeskLocalDrag(local_drag);
  a.b->SetCursorListener(cursor);
  a.UpAndRunning();
  b.UpAndRunning();
  if (opts.drive_clocks && !opts.system_clocks) {
    drive_a.emplace(a.clock);
    drive_b.emplace(b.clock);
  }
}

TwoBridges::~TwoBridges() {
  b.Stop();
  a.Stop();
}

void TwoBridges::SetPaths(bool direct) {
  for (int i = 0; i < 2; i++) {
    MeshNode& self = i == 0 ? *mesh.a() : *mesh.b();
    MeshNode& other = i == 0 ? *mesh.b() : *mesh.a();
    ipnstate::PeerStatus p;
    p.ID = corvcfg::StableNodeID(other.id());
    p.HostName = other.name();
    p.DNSName = other.DNSName();
    p.CorvaneIPs = std::vector<netip::Addr>{other.addr()};
    p.Online = true;
    p.Relay = "fra";
    if (direct) p.CurAddr = "203.0.113.9:41641";
    self.Api([&](bridgetest::FakeApi& api) {
      api.status.Peer.emplace();
      std::array<uint8_t, 32> raw{};
      raw[0] = uint8_t(i + 1);
      (*api.status.Peer)[key::NodePublicFromRaw32(raw)] = p;
    });
  }
}

}  // namespace halvern::desktest
