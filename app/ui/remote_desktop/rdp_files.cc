/*
 * Names, builds and repoints the .rdp file that sends an RDP client to a local forward.
 * writeRdpFile drives the rest: it reads what is already at the path, lets patchRdpAddress swap
 * the address line, and falls back to buildRdpContent when there is nothing to patch. No state is
 * held in memory between calls. What lasts is the file itself and the folder's ledger, which is
 * told of a name only after a whole file was written.
 */
#include "app/ui/remote_desktop/rdp_files.h"

#include <QString>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "app/state/rdp_connection_files.h"
#include "app/util/logger.h"
#include "base/ascii.h"

namespace velmora::remote_desktop {
namespace {

namespace fs = std::filesystem;
using halvern::Error;
using halvern::Result;
using util::Log;

// Counted in code points, not in UTF-16 units or bytes, so 60 CJK characters are kept whole.
constexpr size_t kMaxNameLength = 60;

// Entries are written in array order, one line each. The nullptr marks the slot where
// buildRdpContent puts the address, the 24th of 49 lines, so it must appear exactly once.
constexpr const char* kRdpLines[] = {
    "screen mode id:i:2",
    "use multimon:i:0",
    "session bpp:i:32",
    "smart sizing:i:1",
    "dynamic resolution:i:1",
    "winposstr:s:0,3,0,0,800,600",
    "compression:i:1",
    "keyboardhook:i:2",
    "audiocapturemode:i:0",
    "videoplaybackmode:i:1",
    "connection type:i:7",
    "networkautodetect:i:1",
    "bandwidthautodetect:i:1",
    "displayconnectionbar:i:1",
    "enableworkspacereconnect:i:1",
    "disable wallpaper:i:0",
    "allow font smoothing:i:1",
    "allow desktop composition:i:1",
    "disable full window drag:i:0",
    "disable menu anims:i:0",
    "disable themes:i:0",
    "disable cursor setting:i:0",
    "bitmapcachepersistenable:i:1",
    nullptr,  // the address
    "audiomode:i:0",
    "redirectprinters:i:0",
    "redirectlocation:i:0",
    "redirectcomports:i:0",
    "redirectsmartcards:i:0",
    "redirectwebauthn:i:0",
    "redirectclipboard:i:1",
    "redirectposdevices:i:0",
    "autoreconnection enabled:i:1",
    "authentication level:i:2",
    "prompt for credentials:i:1",
    "negotiate security layer:i:1",
    "remoteapplicationmode:i:0",
    "alternate shell:s:",
    "shell working directory:s:",
    "gatewayhostname:s:",
    "gatewayusagemethod:i:4",
    "gatewaycredentialssource:i:4",
    "gatewayprofileusagemethod:i:0",
    "promptcredentialonce:i:0",
    "gatewaybrokeringtype:i:0",
    "use redirection server name:i:0",
    "rdgiskdcproxy:i:0",
    "kdcproxyname:s:",
    "drivestoredirect:s:",
};

// Dots and spaces pass here because they matter only at the ends of a name, where rdpFileName
// trims them.
bool Unsafe(char32_t c) {
  return c < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
         c == '|';
}

// Binary mode hands CR LF pairs to patchRdpAddress as they are on disk. An empty file is not an
// error: it gives an empty text, which has no address line and so leads to a fresh file.
Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("cannot open " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return Error::New("cannot read " + path.string());
  return content.str();
}

}  // namespace

std::string rdpFileName(const bridge::PeerInfo& peer) {
  QString name;
  // Walking code points rather than QChars keeps a character outside the BMP in one piece.
  for (const char32_t c : QString::fromStdString(peer.displayName()).toUcs4()) {
    name += Unsafe(c) ? QString(QChar('_')) : QString::fromUcs4(&c, 1);
  }
  // Trimming follows the replacement, so a trailing tab has already become '_' and stays, while "
  // . .. " shrinks to nothing and falls through to the id.
  qsizetype start = 0, end = name.size();
  auto trimmed = [&](QChar c) { return c == '.' || c.isSpace(); };
  while (start < end && trimmed(name[start])) ++start;
  while (end > start && trimmed(name[end - 1])) --end;
  name = name.mid(start, end - start);
  if (name.isEmpty()) name = QString::fromStdString(peer.id);
  if (name.isEmpty()) name = QStringLiteral("peer");
  const QList<uint> points = name.toUcs4();
  if (points.size() > static_cast<qsizetype>(kMaxNameLength)) {
    name = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.data()), kMaxNameLength);
  }
  return name.toStdString();
}

std::string buildRdpContent(std::string_view address) {
  std::string out;
  for (const char* line : kRdpLines) {
    out += line ? std::string(line) : std::string(state::kRdpAddressKey) + std::string(address);
    out += "\r\n";
  }
  return out;
}

std::optional<std::string> patchRdpAddress(std::string_view text, std::string_view address) {
  // One CR LF anywhere selects CR LF for the whole output: "a\r\nb\n" would come back as
  // "a\r\nb\r\n" if it held an address line.
  const std::string_view separator = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', start)) {
    std::string_view line = text.substr(start, lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  // The piece after the last LF is kept even when empty. It makes the join below restore a final
  // line break, and add none where the text had none.
  lines.push_back(text.substr(start));
  const std::string replacement = std::string(state::kRdpAddressKey) + std::string(address);
  bool found = false;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    const std::string_view line = lines[i];
    // The length test comes first so that a line shorter than the key is never compared. Once
    // found is set, later address lines are copied as they are.
    if (!found && line.size() >= state::kRdpAddressKey.size() &&
        halvern::ascii::EqualFold(line.substr(0, state::kRdpAddressKey.size()), state::kRdpAddressKey)) {
      found = true;
      out += replacement;
    } else {
      out += line;
    }
  }
  if (!found) return std::nullopt;
  return out;
}

fs::path rdpFilePathIn(const fs::path& folder, const bridge::PeerInfo& peer) {
  return folder / (rdpFileName(peer) + ".rdp");
}

std::optional<fs::path> rdpFileForPeer(const bridge::PeerInfo& peer) {
  const Result<fs::path> folder = state::rdpFilesFolder();
  if (!folder.ok()) return std::nullopt;
  return rdpFilePathIn(*folder, peer);
}

Result<RdpWrite> writeRdpFile(const fs::path& path, std::string_view address) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error::New("cannot create " + path.parent_path().string() + ": " + ec.message());
  const std::string shown = path.string();
  std::optional<std::string> content;
  RdpWrite outcome = RdpWrite::kFresh;
  // symlink_status does not follow links, so a dangling link counts as existing. Reading it then
  // fails, which is logged and leads to a fresh file.
  if (fs::exists(fs::symlink_status(path, ec))) {
    const Result<std::string> old = ReadFile(path);
    if (!old.ok()) {
      Log().Warning("rdp: could not read " + shown + " to patch it: " + old.error().Message());
    } else if (const auto patched = patchRdpAddress(*old, address)) {
      // The comparison covers the whole text, so a file with the right address but a differently
      // cased key is still rewritten. An equal file returns before both the write and the ledger.
      if (*patched == *old) {
        Log().Info("rdp: " + shown + " already targets " + std::string(address) + ", left untouched");
        return RdpWrite::kUntouched;
      }
      content = *patched;
      outcome = RdpWrite::kPatched;
    } else {
      Log().Warning("rdp: " + shown +
                    " has no `full address` line \u2014 rewriting from scratch "
                    "rather than guessing at its structure");
    }
  }
  // Still empty when the file is missing, unreadable or without an address line; outcome is then
  // still kFresh.
  if (!content) content = buildRdpContent(address);
  if (const Error e = state::writeTextFileAtomically(path, *content); !e.ok()) return e;
  // A patched file keeps its owner: only a file written whole becomes ours.
  if (outcome == RdpWrite::kFresh) {
    // Recorded after the write, so the ledger gains no name for a write that failed.
    if (const Error e = state::recordRdpFileWritten(path.parent_path(), path.filename().string()); !e.ok()) return e;
  }
  if (outcome == RdpWrite::kPatched) Log().Info("rdp: patched address in " + shown + " \u2192 " + std::string(address));
  return outcome;
}

}  // namespace velmora::remote_desktop
