#include "halvern/bridge/desktest/two_bridges.h"

#include <functional>
#include <memory>
#include <utility>

#include "qvtime/clock.h"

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
}

}  // namespace halvern::desktest
