/*
 * Turns a Mutter screen cast into the Screen the capturer polls. A new screen records nothing; its
 * first TakeDirty or Grab goes through Ensure to MutterDesk::Record, which starts the session and
 * then the stream on that session's node. The screen holds the recording, while the desk keeps
 * just a weak reference under its mutex, through which a screen without a recording finds the
 * pointer. A failed start or a broken recording shows up in Healthy.
 */
#include "host/halvern/desk/capture/mutter_screen.h"

#include <chrono>

namespace velmora::desk {

namespace {

// A new stream's first picture comes within a frame or two; this only stops a hang.
constexpr auto kFirstPicture = std::chrono::seconds(5);

// recording_ and failed_ have no lock, so a screen belongs to one thread; screens on different
// threads meet through desk_.
class MutterScreen final : public Screen {
 public:
  explicit MutterScreen(std::shared_ptr<MutterDesk> desk) : desk_(std::move(desk)) {}

  std::vector<Monitor> Monitors() override {
    // Asks over the bus and starts no recording. A failed query gives an empty list.
    auto monitors = MutterMonitors(desk_->bus());
    return monitors ? *monitors : std::vector<Monitor>{};
  }

  std::optional<int> TakeDirty(const Monitor& m) override {
    // The error is dropped here and reads as unknown damage; Grab calls Ensure again and returns
    // its own.
    if (Ensure(m)) return std::nullopt;
    return recording_->stream().TakeDamage();
  }

  halvern::Result<BgrxImage> Grab(const Monitor& m) override {
    if (auto e = Ensure(m)) return e;
    if (!recording_->stream().WaitForPicture(kFirstPicture)) {
      return halvern::Error::New(recording_->Broken().value_or("the screen cast sent no picture"));
    }
    return recording_->stream().TakePicture();
  }

  std::optional<std::pair<double, double>> PointerPosition() override {
    auto [recording, pointer] = StreamPointerNow();
    if (!pointer) return std::nullopt;
    // The stream gives positions within its monitor: x = 100 on a monitor at 1920 becomes 2020.
    // The local recording keeps the stream alive even if the capture thread drops its reference
    // meanwhile.
    return std::pair<double, double>(pointer->x + recording->monitor().x, pointer->y + recording->monitor().y);
  }

  std::optional<PointerImage> Pointer() override {
    auto [recording, pointer] = StreamPointerNow();
    if (!pointer) return std::nullopt;
    // A hidden pointer gives an empty image that still carries the shape's serial and the
    // position.
    PointerImage image = pointer->visible ? pointer->shape : PointerImage{};
    image.serial = pointer->shape.serial;
    image.x = static_cast<int>(pointer->x) + recording->monitor().x;
    image.y = static_cast<int>(pointer->y) + recording->monitor().y;
    return image;
  }

  bool Healthy() override {
    return !failed_ && desk_->bus().Healthy() && !(recording_ && recording_->Broken());
  }

 private:
  // The recording of m, started when this screen has none of it yet.
  halvern::Error Ensure(const Monitor& m) {
    if (recording_ && recording_->monitor().info.name == m.info.name) return {};
    // Lets go of the old recording before starting the next, so this screen doesn't hold two at
    // once.
    recording_.reset();
    auto started = desk_->Record(m);
    // The capturer then lets this screen go and tries a new one a second later.
    failed_ = !started;
    if (!started) return started.error();
    recording_ = std::move(*started);
    return {};
  }

  // A screen that records reads its own stream; another (the pointer
  // thread's) the one in use.
  std::pair<std::shared_ptr<MutterRecording>, std::optional<StreamPointer>> StreamPointerNow() {
    std::shared_ptr<MutterRecording> recording = recording_ ? recording_ : desk_->Active();
    if (!recording) return {nullptr, std::nullopt};
    return {recording, recording->stream().Pointer()};
  }

  const std::shared_ptr<MutterDesk> desk_;
  // The strong reference that keeps the desk's weak one valid.
  std::shared_ptr<MutterRecording> recording_;
  bool failed_ = false;
};

}  // namespace

halvern::Result<std::shared_ptr<MutterRecording>> MutterRecording::Start(std::shared_ptr<SessionBus> bus,
                                                                       const Monitor& monitor) {
  auto session = MutterSession::Start(std::move(bus), monitor.info.name);
  if (!session) return session.error();
  // Needs the session's node, so the session comes first; if connecting fails, the local session
  // is destroyed on return.
  auto stream = PipeWireStream::Connect((*session)->node());
  if (!stream) return stream.error();
  return std::shared_ptr<MutterRecording>(new MutterRecording(std::move(*session), std::move(*stream), monitor));
}

std::optional<std::string> MutterRecording::Broken() {
  if (session_->Closed()) return "GNOME closed the remote-desktop session";
  return stream_->Failure();
}

halvern::Result<std::shared_ptr<MutterDesk>> MutterDesk::Connect() {
  auto bus = SessionBus::Open();
  if (!bus) return bus.error();
  for (const char* name : {kMutterScreenCast, kMutterRemoteDesktop}) {
    if (!(*bus)->NameHasOwner(name)) return halvern::Error::New(std::string("no ") + name + " on the session bus");
  }
  return std::shared_ptr<MutterDesk>(new MutterDesk(std::move(*bus)));
}

ScreenOpener MutterDesk::Opener() {
  // The opener shares ownership of the desk, so the desk lives as long as any copy of it.
  return [self = shared_from_this()]() -> halvern::Result<std::unique_ptr<Screen>> {
    if (!self->bus().Healthy()) return CaptureFailure(1, "the session bus connection broke");
    return std::unique_ptr<Screen>(new MutterScreen(self));
  };
}

std::shared_ptr<MutterRecording> MutterDesk::Active() {
  halvern::MutexLock l(mu_);
  // Null once the last holder has let the recording go.
  return active_.lock();
}

halvern::Result<std::shared_ptr<MutterRecording>> MutterDesk::Record(const Monitor& monitor) {
  auto recording = MutterRecording::Start(bus_, monitor);
  if (!recording) return recording.error();
  // Locked only after the slow start, so Active isn't held up meanwhile. A failed start returns
  // earlier and leaves active_ as it was.
  halvern::MutexLock l(mu_);
  active_ = *recording;
  return recording;
}

}  // namespace velmora::desk
