// The host's clipboard: the pump that sends its changes to the sessions,
// and what a viewer sends, set on the host.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_clipboard.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_video_host.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "types/wire/record.h"

namespace halvern::bridge {

namespace {

std::vector<std::shared_ptr<deskSession>> sessionsOf(deskStreamHost& h) HV_EXCLUDES(h.mu) {
  std::vector<std::shared_ptr<deskSession>> out;
  MutexLock l(h.mu);
  for (const auto& [id, s] : h.sessions) out.push_back(s);
  return out;
}

void sendToAll(Bridge& b, const std::vector<std::shared_ptr<deskSession>>& to, const deskCtlClipboard& m) {
  for (const std::shared_ptr<deskSession>& s : to) writeDeskClipboard(b, *s, m);
}

// Notes what the host clipboard holds after we put it there, so that the
// pump neither echoes it to its sender nor forwards it to the others.
void noteHostClipboardSet(deskStreamHost& h, DeskClipboard& clip, std::string text) HV_EXCLUDES(h.clipMu) {
  const int64_t token = clip.ChangeToken();
  MutexLock l(h.clipMu);
  if (token >= 0) h.clipToken = token;
  h.clipLast = std::move(text);
  h.clipInited = true;
}

// The pump's first look: what is on the clipboard already is taken as seen.
void firstLook(deskStreamHost& h, DeskClipboard& clip, const std::string& text, int64_t token)
    HV_EXCLUDES(h.clipMu) {
  std::string img_hash;
  if (text.empty()) {
    Result<std::vector<uint8_t>> img = clip.ReadImage();
    if (img.ok() && !img->empty()) img_hash = sha256Hex(*img);
  }
  MutexLock l(h.clipMu);
  h.clipInited = true;
  h.clipLast = text;
  h.clipImgHash = std::move(img_hash);
  h.clipToken = token;
}

void pumpImage(Bridge& b, deskStreamHost& h, DeskClipboard& clip, const std::vector<std::shared_ptr<deskSession>>& to,
               int64_t token) HV_EXCLUDES(h.clipMu) {
  Result<std::vector<uint8_t>> img = clip.ReadImage();
  if (!img.ok()) {
    b.backendLogf("deskstream: clipboard pump image read: %v", img.error());
    return;
  }
  if (img->empty()) {
    MutexLock l(h.clipMu);
    h.clipLast.clear();
    h.clipImgHash.clear();
    h.clipToken = token;
    return;
  }
  std::optional<deskCtlClipboard> m = deskClipboardImageMessage(b, *img);
  if (!m) return;
  {
    MutexLock l(h.clipMu);
    if (m->imgHash == h.clipImgHash) return;
    h.clipImgHash = m->imgHash;
    h.clipLast.clear();
    h.clipToken = token;
  }
  sendToAll(b, to, *m);
}

}  // namespace

void deskClipboardPumpTick(Bridge& b, deskStreamHost& h) {
  std::shared_ptr<DeskClipboard> clip = DeskServices::Of(b).Clipboard();
  if (!clip) return;
  const std::vector<std::shared_ptr<deskSession>> to = sessionsOf(h);
  if (to.empty()) return;
  const int64_t token = clip->ChangeToken();
  bool inited = false;
  {
    MutexLock l(h.clipMu);
    inited = h.clipInited;
    if (token >= 0 && inited && token == h.clipToken) return;
  }
  Result<std::string> text = clip->ReadText();
  if (!text.ok()) {
    b.backendLogf("deskstream: clipboard pump read: %v", text.error());
    return;
  }
  if (!inited) return firstLook(h, *clip, *text, token);
  if (text->empty()) return pumpImage(b, h, *clip, to, token);
  {
    MutexLock l(h.clipMu);
    // A text after an image is new even when it equals the text before it.
    if (*text == h.clipLast && h.clipImgHash.empty()) return;
    h.clipLast = *text;
    h.clipImgHash.clear();
    h.clipToken = token;
  }
  sendToAll(b, to, deskCtlClipboard{.text = *text});
}

void serveDeskClipboard(Bridge& b, deskStreamHost& h, deskSession& s, std::string_view line) {
  deskCtlClipboard m;
  if (wire::Unmarshal(line, &m)) {
    b.backendLogf("deskstream: session %d: malformed clipboard message", s.id);
    return;
  }
  std::shared_ptr<DeskClipboard> clip = DeskServices::Of(b).Clipboard();
  if (!clip) {
    b.backendLogf("deskstream: session %d: clipboard sync dropped, no clipboard backend", s.id);
    return;
  }
  if (!m.img.empty()) return serveDeskClipboardImage(b, h, s, *clip, m);
  if (!m.text.empty()) {
    if (m.text.size() > kDeskClipboardMaxText) {
      b.backendLogf("deskstream: session %d: clipboard text %d bytes over %d cap, skipped", s.id, m.text.size(),
                    kDeskClipboardMaxText);
      return;
    }
    if (Error err = clip->SetText(m.text)) {
      b.backendLogf("deskstream: session %d: clipboard write: %v", s.id, err);
      return;
    }
    return noteHostClipboardSet(h, *clip, std::move(m.text));
  }
  // A request: the current content to this session only, the pump's
  // record left as it is.
  Result<std::vector<uint8_t>> img = clip->ReadImage();
  if (img.ok() && !img->empty()) {
    if (std::optional<deskCtlClipboard> im = deskClipboardImageMessage(b, *img)) writeDeskClipboard(b, s, *im);
    return;
  }
  Result<std::string> text = clip->ReadText();
  if (!text.ok()) {
    b.backendLogf("deskstream: session %d: clipboard read: %v", s.id, text.error());
    return;
  }
  writeDeskClipboard(b, s, deskCtlClipboard{.text = std::move(*text)});
}

void writeDeskClipboard(Bridge& b, deskSession& s, const deskCtlClipboard& m) {
  Result<std::string> json = wire::Marshal(m);
  if (!json.ok()) {
    b.backendLogf("deskstream: session %d: clipboard marshal: %v", s.id, json.error());
    return;
  }
  if (m.text.size() > kDeskClipboardMaxText || json->size() + 1 > kDeskClipboardMaxHostLine) {
    b.backendLogf("deskstream: session %d: clipboard wire %d bytes (text %d) over cap, not sent", s.id,
                  json->size() + 1, m.text.size());
    return;
  }
  if (Error err = s.ctl->WriteTimed(std::move(*json), kDeskClipboardWriteTimeout)) {
    b.backendLogf("deskstream: session %d: clipboard write: %v", s.id, err);
    // Its control loop's read fails and ends the session.
    (void)s.ctl->conn().Close();
  }
}

void handleDeskClipboard(deskSession& s, std::string_view line) {
  std::shared_ptr<deskStreamHost> h;
  Bridge* b = deskBridgeOf(s, &h);
  if (b) serveDeskClipboard(*b, *h, s, line);
}

void startDeskClipboardPump(Bridge& b, const std::shared_ptr<deskStreamHost>& h, TaskGroup& g) {
  Error err = g.TryGo("desk-clipboard", [&b, h] {
    qvtime::Ticker tick = DeskServices::Of(b).Env().clock->NewTicker(kDeskClipboardPumpPeriod);
    for (;;) {
      Time at;
      bool ok = false;
      if (Select(Recv(h->ctx.Done()), Recv(tick.C, &at, &ok)) == 0) break;
      deskClipboardPumpTick(b, *h);
    }
    if (tick.ctl) tick.ctl->Stop();
  });
  if (err) b.backendLogf("deskstream: clipboard pump task: %v", err);
}

}  // namespace halvern::bridge
