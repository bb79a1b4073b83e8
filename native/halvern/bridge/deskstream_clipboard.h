// File: halvern/bridge/deskstream_clipboard.h
//
// Clipboard sync of desk sessions. The host's pump looks at the host
// clipboard twice a second and sends each change to every viewer as
// "ctl.clipboard"; a viewer's "ctl.clipboard" sets the host clipboard (and
// is echoed to nobody) or, empty, asks for the current content. Images
// never travel on the control connection: the message names a PNG file,
// "clip-<sha256>.png", fetched or put over the remote files server.
//
// Locks: a host's clipMu and a viewer session's clipMu guard only the
// clipboard fields; neither is held across a call into the host
// application or a network write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "halvern/bridge/deskstream_iface.h"
#include "runtime/context.h"
#include "types/wire/codec.h"

namespace halvern::bridge {

class Bridge;
struct MeshFSLink;
struct deskSession;
struct deskStreamHost;
struct deskViewerSession;

inline constexpr size_t kDeskClipboardMaxText = 102'400;
inline constexpr size_t kDeskClipboardMaxHostLine = 122'880;  // with its line feed
inline constexpr size_t kDeskClipboardMaxViewerMsg = 131'072;
inline constexpr size_t kDeskClipboardMaxImage = 67'108'864;
inline constexpr Duration kDeskClipboardWriteTimeout = std::chrono::seconds(2);
inline constexpr Duration kDeskClipboardPumpPeriod = std::chrono::milliseconds(500);
inline constexpr Duration kDeskClipboardCacheAge = std::chrono::hours(1);

// "ctl.clipboard", both ways: text, or an image reference and its hash;
// neither (from a viewer) asks for the host's current content.
struct deskCtlClipboard {
  std::string t = "ctl.clipboard";
  std::string text;
  std::string img;
  std::string imgHash;
};
HV_WIRE_DECLARE(deskCtlClipboard);

// ---- host (deskstream_clipboard.cc) ----

// One look of the pump at the host clipboard.
void deskClipboardPumpTick(Bridge& b, deskStreamHost& h);
// A viewer's "ctl.clipboard" line.
void serveDeskClipboard(Bridge& b, deskStreamHost& h, deskSession& s, std::string_view line);
// One message to one viewer within 2 s; a failed write closes its control
// connection, an oversized message is dropped with the session kept.
void writeDeskClipboard(Bridge& b, deskSession& s, const deskCtlClipboard& m);

// ---- viewer (deskstream_clipboard.cc) ----

// A host's "ctl.clipboard" line, for the viewer's control loop.
void handleViewerClipboard(deskViewerSession& s, std::string_view line);
void viewerApplyClipboard(deskViewerSession& s, const deskCtlClipboard& m);

// ---- images (deskstream_clipboard_image.cc) ----

// Lower-case hexadecimal SHA-256.
std::string sha256Hex(std::span<const uint8_t> bytes);
bool isSha256Hex(std::string_view s);
// The user's cache folder (XDG_CACHE_HOME, else ~/.cache; TMPDIR, else
// /tmp, without either) joined with "Velmora/clipboard", created 0755.
Result<std::string> deskClipboardCacheDir();
// Removes the files of dir last changed an hour before now or earlier.
void deskClipboardSweep(const std::string& dir);
// Writes png into the cache and answers its message; none on failure
// (logged).
std::optional<deskCtlClipboard> deskClipboardImageMessage(Bridge& b, std::span<const uint8_t> png);
// A viewer's image message: the file it put into the clipboard inbox is
// read, removed and put on the host clipboard.
void serveDeskClipboardImage(Bridge& b, deskStreamHost& h, deskSession& s, DeskClipboard& clip,
                             const deskCtlClipboard& m);
// The name below inbox/.clipboard of the file an image message names;
// "path outside clipboard inbox" for anything that leaves that folder.
Result<std::string> resolveInboxClipboardPath(const std::string& inbox, std::string_view img);
// An entry a viewer named below dir: the folder that holds it, opened by
// the kernel beneath dir with no link on the way ("not a file" when there
// is one), and its last name, to be read and removed through that folder.
struct InboxEntry {
  InboxEntry() = default;
  InboxEntry(InboxEntry&& o) noexcept : dir(std::exchange(o.dir, -1)), name(std::move(o.name)) {}
  InboxEntry& operator=(InboxEntry&&) = delete;
  ~InboxEntry();
  int dir = -1;
  std::string name;
};
Result<InboxEntry> openInboxEntry(const std::string& dir, const std::string& name);
// A regular file of at most cap bytes, opened without following links;
// "not a file" for anything else.
Result<std::vector<uint8_t>> readClipboardImageFile(const InboxEntry& e, size_t cap);

// Downloads the image the host announced last, when the app polls.
void viewerFetchClipboardImage(deskViewerSession& s);

}  // namespace halvern::bridge
