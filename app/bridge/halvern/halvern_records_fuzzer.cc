// Any text through every reply decoder and the event classifier: each gives
// a record or a typed error, never a crash or an untyped failure, and a peer
// that reads writes a map that reads back as the same visible peer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/bridge/halvern/desk_records.h"
#include "app/bridge/halvern/errors.h"
#include "app/bridge/halvern/event_wire.h"
#include "app/bridge/halvern/files_shell_records.h"
#include "app/bridge/halvern/network_records.h"
#include "app/bridge/halvern/records.h"
#include "app/bridge/halvern/reply_kinds.h"

namespace {

using namespace velmora::bridge;

void CheckTyped(const halvern::Error& e) {
  if (!e) return;
  if (halvern::As<FormatError>(e) || halvern::As<TypeError>(e) || halvern::As<StateError>(e)) return;
  abort();
}

template <typename T>
void Check(const halvern::Result<T>& r) {
  CheckTyped(r.error());
}

template <typename T>
void FromMaps(const Json& doc, halvern::Result<T> (*from_map)(const Json&)) {
  Check(from_map(doc));
  if (!doc.is_array()) return;
  for (const Json& item : doc) Check(from_map(item));
}

void PeerRoundTrip(const Json& doc) {
  halvern::Result<PeerInfo> p = PeerInfo::fromMap(doc);
  Check(p);
  if (!p.ok()) return;
  halvern::Result<PeerInfo> back = PeerInfo::fromMap(p->toJson());
  if (!back.ok() || !p->visibleEquals(*back)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ClassifyEvent(text);
  Check(TunnelStatus::fromJson(text));
  Check(SelfStatus::fromJson(text));
  Check(ProxySystemProxyResult::fromJson(text));
  Check(ProxyStatus::fromJson(text));
  Check(PortForward::fromJson(text));
  Check(ActiveForwardsSnapshot::fromJson(text));
  Check(MeshMsgResult::fromJson(text));
  Check(PingResult::fromJson(text));
  Check(WakePeerResult::fromJson(text));
  Check(MacAccessibilityStatus::fromJson(text));
  Check(DeskStreamStatus::fromJson(text));
  Check(DeskViewersSnapshot::fromJson(text));
  Check(DeskViewersSnapshot::fromEventJson(text));
  Check(DeskStreamSession::fromJson(text));
  Check(DeskStreamStats::fromJson(text));
  Check(DeskStreamCursor::fromJson(text));
  Check(DeskClipboardPoll::fromJson(text));
  Check(DeskFileSendResult::fromJson(text));
  Check(DeskDragOutResult::fromJson(text));
  Check(DeskFileTransfer::listFromJson(text));
  Check(SftpTransferProgress::fromJson(text));
  (void)SftpListResult::fromJson(text).toJson();
  (void)SftpStatResult::fromJson(text).toJson();
  (void)SftpTransferResult::fromJson(text).toJson();
  (void)SftpTransferProgress::listFromEventJson(text);
  Check(MeshFSStatus::fromJson(text));
  Check(MeshExecStatus::fromJson(text));
  Check(MeshSessionResult::fromJson(text));
  Check(MeshExecReadResult::fromJson(text));

  const velmora::channel::MethodResult reply = velmora::channel::MethodResult::Success(std::string(text));
  Check(OutcomeReply(reply, "m"));
  Check(CodedOutcomeReply(reply, "m"));
  Check(OkReply(reply, "m"));
  CheckTyped(MustBeOk(reply, "m", "failed"));
  Check(ListReply<PeerInfo>(reply, "peers", &PeerInfo::fromMap));

  halvern::Result<Json> doc = Decode(text);
  Check(doc);
  if (doc.ok()) {
    PeerRoundTrip(*doc);
    if (doc->is_array()) {
      for (const Json& item : *doc) PeerRoundTrip(item);
    }
    FromMaps(*doc, &MeshMsgDrainItem::fromMap);
    FromMaps(*doc, &CorvdropIncoming::fromMap);
    FromMaps(*doc, &DeskViewerInfo::fromMap);
    FromMaps(*doc, &DeskFileTransfer::fromMap);
    FromMaps(*doc, &SftpEntry::fromMap);
    FromMaps(*doc, &SftpTransferProgress::fromMap);
    Check(DeskDisplay::parseList(&*doc));
  }
  return 0;
}
