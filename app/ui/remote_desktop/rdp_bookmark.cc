/*
 * Finds a connection saved in Remmina for a forward's local port and starts Remmina on it, or on
 * an .rdp file. The search lists the profile folder, sorts the paths, then reads and parses one
 * file after another until a server matches. Only the search fills in the bookmark's profile path,
 * which openRdpBookmark needs; a bookmark straight from the parser has none. A profile that cannot
 * be read is passed over like one that does not match.
 */
#include "app/ui/remote_desktop/rdp_bookmark.h"

#include <QStandardPaths>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/util/logger.h"
#include "base/ascii.h"

namespace velmora::remote_desktop {
namespace {

using util::Log;

// Profiles are a few hundred bytes; anything far larger is no profile.
constexpr std::uintmax_t kMaxProfileBytes = 256 * 1024;

// The right end also loses '\r', so files with CRLF line ends parse like those with LF.
std::string_view Trim(std::string_view s) { return halvern::ascii::TrimRight(halvern::ascii::TrimLeft(s, " \t"), " \t\r"); }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                std::tolower(static_cast<unsigned char>(y)); });
}

// The size is checked before anything is loaded, and a missing file already fails there. An empty
// file gives an empty string, which the parser turns down for lack of a protocol and server.
std::optional<std::string> ReadProfile(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxProfileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::filesystem::path remminaProfileDir(const std::string& home) {
  if (home.empty()) return {};
  return std::filesystem::path(home) / ".local/share/remmina";
}

// A repeated key overwrites the earlier value, and the protocol is judged only after the last
// line, so the keys may come in any order. Only the first '=' splits a line: "name=a=b" gives the
// name "a=b".
std::optional<RdpBookmark> parseRemminaProfile(std::string_view text) {
  bool inGroup = false, rdp = false;
  RdpBookmark out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    // A last line without '\n' was taken whole above; emptying text then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      inGroup = line == "[remmina]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!inGroup || eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (key == "protocol") rdp = EqualsIgnoringCase(value, "RDP");
    if (key == "server") out.address = value;
    if (key == "name") out.name = value;
  }
  if (!rdp || out.address.empty()) return std::nullopt;
  return out;
}

std::optional<RdpBookmark> findRdpBookmarkForPort(const std::string& home, int port) {
  const std::filesystem::path dir = remminaProfileDir(home);
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) {
    Log().Info("rdp-bookmark: no Remmina profile folder");
    return std::nullopt;
  }
  std::vector<std::filesystem::path> profiles;
  // An error on one entry's type check only skips that entry, since increment resets ec; a failing
  // increment ends the listing, and what was collected so far is still searched.
  for (std::filesystem::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec)) {
    if (it->path().extension() == ".remmina" && it->is_regular_file(ec)) profiles.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the same profile win each time.
  std::sort(profiles.begin(), profiles.end());
  const std::string address = "127.0.0.1:" + std::to_string(port);
  for (const std::filesystem::path& path : profiles) {
    const std::optional<std::string> text = ReadProfile(path);
    std::optional<RdpBookmark> found = text ? parseRemminaProfile(*text) : std::nullopt;
    // The texts must be equal: a profile saved for "localhost:13390" is not found for port 13390.
    if (!found || found->address != address) continue;
    found->profile = path;
    Log().Info("rdp-bookmark: found saved connection for " + address + " in " + path.filename().string() +
               " (name=" + (found->name.empty() ? std::string("<unnamed>") : "\"" + found->name + "\"") + ")");
    return found;
  }
  Log().Info("rdp-bookmark: no saved connection for " + address);
  return std::nullopt;
}

bool openRdpBookmark(SystemLauncher& launcher, const RdpBookmark& bookmark, const QString& program) {
  const bool started = launcher.start(program, {QStringLiteral("-c"), QString::fromStdString(bookmark.profile.string())});
  if (!started) Log().Warning("rdp-bookmark: could not start " + program.toStdString());
  return started;
}

// The lookup comes first, so a missing program returns false without asking the launcher, which
// otherwise gets the full path found.
bool importRdpFileWithRemmina(SystemLauncher& launcher, const std::filesystem::path& file, const QString& program) {
  const QString found = QStandardPaths::findExecutable(program);
  if (found.isEmpty()) {
    Log().Info("rdp-import: " + program.toStdString() + " is not installed");
    return false;
  }
  return launcher.start(found, {QStringLiteral("-e"), QString::fromStdString(file.string())});
}

}  // namespace velmora::remote_desktop
