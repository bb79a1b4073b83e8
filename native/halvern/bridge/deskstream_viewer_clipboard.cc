// The viewer's clipboard: what the host sends, kept for the app's poll, and
// what the app sends to the host.
#include <memory>
#include <string>

#include "base/mutex.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_clipboard.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "types/wire/record.h"

namespace halvern::bridge {

namespace {

// The answer of a viewer's poll: the image is our downloaded copy.
struct deskClipboardPoll {
  std::string text;
  std::string img;
  std::string imgHash;
};
constexpr auto kDeskClipboardPollFields =
    wire::Fields(HV_WIRE_FIELD(deskClipboardPoll, text), HV_WIRE_FIELD(deskClipboardPoll, img, wire::kOmitEmpty),
                 HV_WIRE_FIELD(deskClipboardPoll, imgHash, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskClipboardPoll, kDeskClipboardPollFields)

}  // namespace

// A malformed line is logged and dropped, and what was stored before stays available to the poll.
void handleViewerClipboard(deskViewerSession& s, std::string_view line) {
  deskCtlClipboard m;
  if (wire::Unmarshal(line, &m)) {
    s.env.logf("deskstream: viewer %d: malformed clipboard message", s.id);
    return;
  }
  viewerApplyClipboard(s, m);
}

// Text and image exclude each other: accepting one clears the other, so a poll cannot see a mix.
// When a message carries both, the image wins.
void viewerApplyClipboard(deskViewerSession& s, const deskCtlClipboard& m) {
  MutexLock l(s.clipMu);
  if (!m.img.empty()) {
    // The same image announced again keeps the local copy already fetched. A change of either the
    // reference or the hash drops it, since otherwise the poll would hand out the old picture
    // under the new hash.
    if (m.img != s.clipImgRemote || m.imgHash != s.clipImgHash) {
      s.clipImgRemote = m.img;
      s.clipImgHash = m.imgHash;
      s.clipImgLocal.clear();
    }
    s.clipText.clear();
    return;
  }
  // Empty or oversized text is ignored whole: it is not cut short, and the previous clipboard
  // content stays.
  if (m.text.empty() || m.text.size() > kDeskClipboardMaxText) return;
  s.clipText = m.text;
  s.clipImgRemote.clear();
  s.clipImgLocal.clear();
  s.clipImgHash.clear();
}

std::string Bridge::DeskStreamClipboard(int32_t session, const std::string& msg_json) {
  std::shared_ptr<deskViewerSession> s = DeskViewerBridge::Get(*this, static_cast<uint32_t>(session));
  if (!s) return deskViewerFail(*this, "session not found");
  if (msg_json.size() > kDeskClipboardMaxViewerMsg) return deskViewerFail(*this, "clipboard message too large");
  if (Error err = s->writeMessage(msg_json)) return deskViewerFail(*this, err.Message());
  return deskViewerOK();
}

std::string Bridge::DeskStreamClipboardPoll(int32_t session) {
  std::shared_ptr<deskViewerSession> s = DeskViewerBridge::Get(*this, static_cast<uint32_t>(session));
  if (!s) return R"({"text":""})";
  // The fetch is called before clipMu is taken below, so this function does not hold the lock
  // across it.
  viewerFetchClipboardImage(*s);
  deskClipboardPoll p;
  {
    MutexLock l(s->clipMu);
    p.text = s->clipText;
    // Until a local copy exists, img and imgHash both stay empty and are left out of the answer.
    // An image still on its way therefore polls as an empty text.
    if (!s->clipImgLocal.empty()) {
      p.img = s->clipImgLocal;
      p.imgHash = s->clipImgHash;
    }
  }
  return wire::Marshal(p).value_or(R"({"text":""})");
}

}  // namespace halvern::bridge
