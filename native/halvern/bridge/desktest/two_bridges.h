// File: halvern/bridge/desktest/two_bridges.h
//
// `TwoBridges`: a Running bridge on each node of one `FakeMesh`, for tests
// of services that one device offers and another uses. B is the desk host:
// the synthetic capturer (unless the options leave it out), input injector,
// clipboard, audio capturer, drag extractor and viewer-list listener are
// registered on it. A is the viewer: the stream sink, audio sink, its own
// clipboard, local drag and cursor listener are registered there. Each
// bridge is a `bridgetest::BridgeFixture` (its own state folder and fake
// clock, its status documents recorded); the pumps between the nodes run on
// the options' clock.
//
//   desktest::TwoBridges t;
//   t.b.b->EnableDeskStream(true);
//   t.mesh.Link(*t.mesh.a(), *t.mesh.b())->Set({.delay = 20ms});
//   t.capturer->SetFrameCallback(...);  // where B's frames go
//
// With `drive_clocks` the clocks move on their own, as on a real device.
#pragma once

#include <memory>
#include <optional>

#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/clock_driver.h"
#include "halvern/bridge/desktest/fake_host_objects.h"
#include "halvern/bridge/desktest/fake_mesh.h"
#include "halvern/bridge/desktest/fake_sink.h"
#include "halvern/bridge/desktest/synthetic_capturer.h"

namespace halvern::desktest {

struct TwoBridgesOptions {
  std::shared_ptr<qvtime::Clock> pump_clock;  // none: the system clock
  uint64_t seed = 1;
  bool register_capturer = true;  // false: B starts without a capturer
  std::optional<MeshNamespaces> netns;  // the nodes' sockets in these namespaces
  SyntheticCapturerOptions screen;
  // The bridges run on the system clock instead of their fixtures' fake
  // ones (for measurements, where nothing drives a fake clock).
  bool system_clocks = false;
  // Each bridge's fake clock moves with real time (`ClockDriver`) until the
  // bridges have ended: a task that sleeps on its clock ends only then.
  bool drive_clocks = false;
};

struct TwoBridges {
  explicit TwoBridges(TwoBridgesOptions opts = {});
  // The bridges end first (B, then A), while their clocks still move.
  ~TwoBridges();
  TwoBridges(const TwoBridges&) = delete;
  TwoBridges& operator=(const TwoBridges&) = delete;

  FakeMesh mesh;
  // B's host objects (the capturer is made even when not registered).
  std::shared_ptr<SyntheticCapturer> capturer;
  std::shared_ptr<FakeHID> hid = std::make_shared<FakeHID>();
  std::shared_ptr<FakeClipboard> host_clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeAudioCapturer> audio_capturer = std::make_shared<FakeAudioCapturer>();
  std::shared_ptr<FakeDragExtractor> drag = std::make_shared<FakeDragExtractor>();
  std::shared_ptr<RecordingViewersListener> viewers = std::make_shared<RecordingViewersListener>();
  // A's viewer objects.
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  std::shared_ptr<FakeAudioSink> audio_sink = std::make_shared<FakeAudioSink>();
  std::shared_ptr<FakeClipboard> viewer_clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeLocalDrag> local_drag = std::make_shared<FakeLocalDrag>();
  std::shared_ptr<RecordingCursorListener> cursor = std::make_shared<RecordingCursorListener>();
  // Each node's engine status names the other as its one peer (online, with
  // its mesh address, host and DNS name), relayed through region "fra" or,
  // when direct, at a public endpoint.
  void SetPaths(bool direct);

  // The bridges go first, so that nothing they run outlives the objects above.
  bridgetest::BridgeFixture a;  // on mesh.a(), "nodea"
  bridgetest::BridgeFixture b;  // on mesh.b(), "nodeb"
  std::optional<ClockDriver> drive_a, drive_b;
};

}  // namespace halvern::desktest
