#include "halvern/bridge/deskstream_display.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_video_host.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "types/wire/record.h"

namespace halvern::bridge {

constexpr auto kDeskCtlDisplaySelectFields =
    wire::Fields(HV_WIRE_FIELD(deskCtlDisplaySelect, t), HV_WIRE_FIELD(deskCtlDisplaySelect, display));
HV_WIRE_DEFINE(deskCtlDisplaySelect, kDeskCtlDisplaySelectFields)

constexpr auto kDeskCtlDisplayChangedFields = wire::Fields(
    HV_WIRE_FIELD(deskCtlDisplayChanged, t), HV_WIRE_FIELD(deskCtlDisplayChanged, display),
    HV_WIRE_FIELD(deskCtlDisplayChanged, width), HV_WIRE_FIELD(deskCtlDisplayChanged, height),
    HV_WIRE_FIELD(deskCtlDisplayChanged, hidWidth, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlDisplayChanged, hidHeight, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlDisplayChanged, displays, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskCtlDisplayChanged, kDeskCtlDisplayChangedFields)

constexpr auto kDeskCtlDisplaysChangedFields =
    wire::Fields(HV_WIRE_FIELD(deskCtlDisplaysChanged, t), HV_WIRE_FIELD(deskCtlDisplaysChanged, displays),
                 HV_WIRE_FIELD(deskCtlDisplaysChanged, display));
HV_WIRE_DEFINE(deskCtlDisplaysChanged, kDeskCtlDisplaysChangedFields)

namespace {

bool sameDisplay(const deskDisplayInfo& a, const deskDisplayInfo& b) {
  return a.id == b.id && a.name == b.name && a.width == b.width && a.height == b.height && a.primary == b.primary;
}

bool sameDisplays(const std::vector<deskDisplayInfo>& a, const std::vector<deskDisplayInfo>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameDisplay);
}

bool listed(const std::vector<deskDisplayInfo>& list, int64_t id) {
  return std::any_of(list.begin(), list.end(), [id](const deskDisplayInfo& d) { return d.id == id; });
}

bool hasSessions(deskStreamHost& h) HV_EXCLUDES(h.mu) {
  MutexLock l(h.mu);
  return !h.sessions.empty();
}

int64_t capturedDisplay(deskStreamHost& h) HV_EXCLUDES(h.mu) {
  MutexLock l(h.mu);
  return h.info.DisplayID;
}

// Notices go to every session within 2 s each (broadcastDeskCtl): a viewer
// that cannot take one loses its control connection, so that it never holds
// up the switch or the watch.
void announceDisplayChanged(Bridge& b, deskStreamHost& h, const std::vector<deskDisplayInfo>& list)
    HV_REQUIRES(h.displayMu) {
  deskCapturerInfo info;
  {
    MutexLock l(h.mu);
    info = h.info;
  }
  h.displaySnapshot = list;
  deskCtlDisplayChanged msg{.display = info.DisplayID,
                            .width = info.Width,
                            .height = info.Height,
                            .hidWidth = info.PointWidth,
                            .hidHeight = info.PointHeight};
  if (!list.empty()) msg.displays = list;
  broadcastDeskCtl(b, h, wire::Marshal(msg).value_or("{}"), "display_changed");
}

// Capture could not run on any display: the viewers learn why and go.
void endAllSessions(deskStreamHost& h, const Error& err) HV_EXCLUDES(h.mu) {
  const std::string bye = DeskByeLine("capture failed: " + err.Message());
  std::vector<std::shared_ptr<deskSession>> all;
  {
    MutexLock l(h.mu);
    for (const auto& [id, s] : h.sessions) all.push_back(s);
  }
  for (const std::shared_ptr<deskSession>& s : all) {
    (void)s->ctl->WriteTimed(bye, kDeskDisplayByeTimeout);
    h.hooks->Close(s);
  }
}

}  // namespace

Error DeskDisplayBridge::StartCapture(Bridge& b, deskStreamHost& h, DeskCapturer& c, const std::string& codec,
                                      int64_t display, int64_t fps) {
  return b.startDeskCapture(h, c, deskCodecCaps{.codecs = {codec}, .prefer = codec}, display, fps);
}

std::vector<deskDisplayInfo> listCapturerDisplays(Bridge& b, DeskCapturer& c) {
  Result<std::string> text = c.ListDisplays();
  if (!text.ok() || text->empty()) return {};
  wire::List<deskDisplayInfo> list;
  if (Error err = wire::Unmarshal(*text, &list)) {
    b.backendLogf("deskstream: malformed display list: %v", err);
    return {};
  }
  return list.has_value() ? *list : std::vector<deskDisplayInfo>{};
}

Error switchDeskDisplay(Bridge& b, deskStreamHost& h, int64_t n) {
  std::shared_ptr<DeskCapturer> c = DeskServices::Of(b).Capturer();
  if (!c) return Error::New("no capture backend registered");
  const std::vector<deskDisplayInfo> list = listCapturerDisplays(b, *c);
  if (n != 0 && !listed(list, n)) return Errorf("display %d is not currently available", n);

  Error failed, restore_failed;
  int64_t kept = 0;
  {
    // Neither an open nor a last close starts or stops capture meanwhile.
    MutexLock cs(h.captureStartMu);
    int64_t fps = 0;
    std::string codec;
    bool capturing = false;
    {
      MutexLock l(h.mu);
      if (h.sessions.empty()) return {};
      for (const auto& [id, s] : h.sessions) {
        const int64_t f = s->capture_fps.load();
        if (f > 0 && (fps == 0 || f < fps)) fps = f;
      }
      codec = h.info.Codec.empty() ? "h264" : h.info.Codec;
      capturing = h.capturing;
      kept = h.info.DisplayID;
    }
    if (capturing) {
      if (Error err = c->Stop()) b.backendLogf("deskstream: capturer stop during switch: %v", err);
    }
    if (Error err = DeskDisplayBridge::StartCapture(b, h, *c, codec, n, fps)) {
      failed = Errorf("restart capture on display %d: %w", n, err);
      // The viewers keep the display they had rather than a frozen one.
      restore_failed = DeskDisplayBridge::StartCapture(b, h, *c, codec, kept, fps);
    }
  }
  if (!failed) {
    announceDisplayChanged(b, h, list);
    return {};
  }
  if (restore_failed) {
    endAllSessions(h, restore_failed);
    return failed;
  }
  b.userLogf("deskstream: switch to display %d failed: %v; kept display %d", n, failed, kept);
  announceDisplayChanged(b, h, listCapturerDisplays(b, *c));
  return failed;
}

void serveDeskDisplaySelect(Bridge& b, deskStreamHost& h, std::string_view line) {
  deskCtlDisplaySelect req;
  if (Error err = wire::Unmarshal(line, &req)) {
    b.backendLogf("deskstream: malformed display_select: %v", err);
    return;
  }
  MutexLock l(h.displayMu);
  if (capturedDisplay(h) == req.display) return;
  if (Error err = switchDeskDisplay(b, h, req.display)) {
    b.backendLogf("deskstream: switch to display %d failed: %v", req.display, err);
  }
}

void deskDisplayReconcile(Bridge& b, deskStreamHost& h) {
  std::shared_ptr<DeskCapturer> c = DeskServices::Of(b).Capturer();
  if (!c || !hasSessions(h)) return;
  std::vector<deskDisplayInfo> list = listCapturerDisplays(b, *c);
  if (list.empty()) return;
  {
    MutexLock l(h.displayMu);
    if (h.displaySnapshot.empty()) {
      h.displaySnapshot = list;
      return;
    }
    if (sameDisplays(list, h.displaySnapshot)) return;
  }
  int64_t current = capturedDisplay(h);
  if (current != 0 && !listed(list, current)) {
    {
      MutexLock l(h.displayMu);
      if (Error err = switchDeskDisplay(b, h, 0)) b.backendLogf("deskstream: hotplug fallback to primary display: %v", err);
    }
    if (std::vector<deskDisplayInfo> again = listCapturerDisplays(b, *c); !again.empty()) list = std::move(again);
    current = capturedDisplay(h);
  }
  {
    MutexLock l(h.displayMu);
    h.displaySnapshot = list;
  }
  broadcastDeskCtl(b, h, wire::Marshal(deskCtlDisplaysChanged{.displays = list, .display = current}).value_or("{}"),
                   "displays_changed");
}

void handleDeskDisplaySelect(deskSession& s, std::string_view line) {
  std::shared_ptr<deskStreamHost> h;
  if (Bridge* b = deskBridgeOf(s, &h)) serveDeskDisplaySelect(*b, *h, line);
}

void startDeskDisplayWatch(Bridge& b, const std::shared_ptr<deskStreamHost>& h, TaskGroup& g) {
  Error err = g.TryGo("desk-displays", [&b, h] {
    qvtime::Ticker tick = DeskServices::Of(b).Env().clock->NewTicker(kDeskDisplayWatchInterval);
    for (;;) {
      Time at;
      bool ok = false;
      if (Select(Recv(h->ctx.Done()), Recv(tick.C, &at, &ok)) == 0) break;
      deskDisplayReconcile(b, *h);
    }
    if (tick.ctl) tick.ctl->Stop();
  });
  if (err) b.backendLogf("deskstream: display watch task: %v", err);
}

}  // namespace halvern::bridge
