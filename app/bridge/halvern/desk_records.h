// File: app/bridge/halvern/desk_records.h
//
// Results of the remote-desktop operations: the desk host's state and its
// viewers, a viewer session with its statistics and remote cursor, clipboard
// exchange and file transfers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bridge/halvern/dates.h"
#include "app/bridge/halvern/json_read.h"
#include "base/result.h"

namespace velmora::bridge {

struct DeskStreamStatus {
  std::optional<bool> ok;
  bool running = false;
  bool supported = false;
  int64_t videoPort = 0;
  int64_t ctlPort = 0;
  std::string error;
  std::optional<std::string> errorCode;
  static halvern::Result<DeskStreamStatus> fromJson(std::string_view text);
  bool operator==(const DeskStreamStatus&) const = default;
};

struct DeskViewerInfo {
  int64_t sessionId = 0;
  std::string name;
  std::optional<std::string> stableId;
  std::optional<Timestamp> connectedAt;  // local time; absent for 0 or below
  bool viewOnly = false;
  static halvern::Result<DeskViewerInfo> fromMap(const Json& obj);
  bool operator==(const DeskViewerInfo&) const = default;
};

struct DeskViewersSnapshot {
  bool running = false;
  std::vector<DeskViewerInfo> viewers;
  // The reply of "deskStreamViewers".
  static halvern::Result<DeskViewersSnapshot> fromJson(std::string_view text);
  // A "deskViewers" event: running unless the text is empty.
  static halvern::Result<DeskViewersSnapshot> fromEventJson(std::string_view text);
  bool operator==(const DeskViewersSnapshot&) const = default;
};

struct DeskDisplay {
  int64_t id = 0;
  std::string name;
  int64_t width = 0;
  int64_t height = 0;
  bool primary = false;
  // The objects of an array in order, other items skipped; another value
  // gives none.
  static halvern::Result<std::vector<DeskDisplay>> parseList(const Json* v);
  bool operator==(const DeskDisplay&) const = default;
};

struct DeskStreamSession {
  bool ok = false;
  bool kicked = false;
  int64_t sessionId = 0;
  int64_t textureId = 0;
  std::optional<std::string> codec;
  int64_t width = 0;
  int64_t height = 0;
  double scaleFactor = 1.0;
  int64_t hidWidth = 0;
  int64_t hidHeight = 0;
  std::string platform;
  bool hostSvc = false;
  bool audioSupported = false;
  std::optional<bool> audioEnabled;
  std::vector<DeskDisplay> displays;
  int64_t displayId = 0;
  bool fileRecv = false;
  std::string fileRecvDir;
  bool dragOut = false;
  std::optional<bool> viewOnly;
  std::string error;
  static halvern::Result<DeskStreamSession> fromJson(std::string_view text);
  // The host's input space: hid size, or the video size where that is below 1.
  std::pair<double, double> hostInputSize() const;
  bool operator==(const DeskStreamSession&) const = default;
};

struct DeskStreamStats {
  bool ok = false;
  bool kicked = false;
  bool hdr = false;
  int64_t rtt = 0, bitrate = 0, loss = 0, repaired = 0, missed = 0, discarded = 0, lossTotal = 0, repairedTotal = 0,
          packets = 0, targetBitrate = 0, width = 0, height = 0, uptime = 0, hidWidth = 0, hidHeight = 0, displayId = 0;
  double fps = 0.0;
  std::string error, transport, node, captureSource;
  std::optional<bool> relayed;
  std::vector<DeskDisplay> displays;
  std::optional<std::map<std::string, int64_t>> timing;
  static halvern::Result<DeskStreamStats> fromJson(std::string_view text);
  // width by height when both are above 0.
  std::optional<std::pair<int64_t, int64_t>> encodedSize() const;
  bool operator==(const DeskStreamStats&) const = default;
};

struct DeskStreamCursor {
  bool ok = false;
  bool have = false;
  bool visible = false;
  bool self = false;
  int64_t id = 0;
  int64_t session = 0;
  int64_t x = 0, y = 0, w = 0, h = 0, hotX = 0, hotY = 0;
  int64_t pw = 0, ph = 0, phx = 0, phy = 0;  // image pixels; w, h, hotX, hotY when below 1
  std::string data;                          // the shape as Base64 PNG
  std::string error;
  static halvern::Result<DeskStreamCursor> fromJson(std::string_view text);
  bool operator==(const DeskStreamCursor&) const = default;
};

struct DeskClipboardPoll {
  std::optional<std::string> text, img, imgHash;  // none for a missing or empty text
  static halvern::Result<DeskClipboardPoll> fromJson(std::string_view text);
  bool operator==(const DeskClipboardPoll&) const = default;
};

struct LocalClipboardImage {
  std::string path, hash;
  bool operator==(const LocalClipboardImage&) const = default;
};

struct DeskFileSendResult {
  bool ok = false;
  std::optional<std::string> batchId;
  std::vector<std::string> ids;
  std::string error;
  static halvern::Result<DeskFileSendResult> fromJson(std::string_view text);
  bool operator==(const DeskFileSendResult&) const = default;
};

struct DeskDragOutResult {
  bool ok = false;
  std::vector<std::string> paths;
  std::string error;
  static halvern::Result<DeskDragOutResult> fromJson(std::string_view text);
  bool operator==(const DeskDragOutResult&) const = default;
};

struct DeskFileTransfer {
  std::string id, name;
  bool isDir = false;
  std::string status = "queued";
  int64_t totalBytes = 0, sentBytes = 0, speedBps = 0, filesTotal = 0, filesDone = 0, skipped = 0;
  std::string dir = "up";
  std::string landed, saveDir, error;
  static halvern::Result<DeskFileTransfer> fromMap(const Json& obj);
  // The reply of "deskFileTransfersPoll": the objects of its "transfers".
  static halvern::Result<std::vector<DeskFileTransfer>> listFromJson(std::string_view text);
  bool isTerminal() const;
  // sentBytes / totalBytes within [0, 1]; 0 when totalBytes is below 1.
  double progress() const;
  bool operator==(const DeskFileTransfer&) const = default;
};

}  // namespace velmora::bridge
