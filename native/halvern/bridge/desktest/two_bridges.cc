#include "halvern/bridge/desktest/two_bridges.h"

namespace halvern::desktest {

TwoBridges::TwoBridges(TwoBridgesOptions opts)
    : mesh(std::move(opts.pump_clock), opts.seed, std::move(opts.netns)),
      a([this](bridge::BridgeOptions& o) { o.new_server = FakeMesh::ServerFactory(mesh.a()); }),
      b([this](bridge::BridgeOptions& o) { o.new_server = FakeMesh::ServerFactory(mesh.b()); }) {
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
