/*
 * Keeps the .rdp files of one folder in step with the local ports of the forwards. The patch and
 * the sweep walk the same sorted list of direct entries, read each file as UTF-8 text, and log and
 * skip a file that fails, so one bad file does not stop the rest. The sweep deletes only where
 * three sources agree: the ledger names the file, its first address line gives a loopback port,
 * and no live forward in the preferences holds that port.
 */
#include "app/state/rdp_connection_files.h"

#include <sys/stat.h>

#include <QStandardPaths>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "app/util/logger.h"
#include "atomicfile/atomicfile.h"
#include "base/ascii.h"
#include "base/utf8.h"

namespace velmora::state {
namespace {

namespace fs = std::filesystem;
using halvern::Error;
using halvern::Result;
using util::Log;

constexpr std::string_view kLoopback = "127.0.0.1:";

bool StartsWithFolded(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && halvern::ascii::EqualFold(line.substr(0, prefix.size()), prefix);
}

// A text with n line feeds gives n + 1 pieces, the last one empty when the text ends in a line
// feed, so joining the pieces with line feeds restores the text. Carriage returns stay on the
// pieces, which are views into text and must not outlive it.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', start)) {
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::optional<int> PortNumber(std::string_view digits) {
  // Five digits at most keep the sum at 99999 or less, so the int cannot overflow before the range
  // check.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

bool IsRdpFile(const fs::path& path) {
  const std::string name = halvern::ascii::Lower(path.filename().string());
  return name.size() > 4 && name.ends_with(".rdp");
}

// The .rdp files among the folder's direct entries, by name; symbolic links
// and other non-regular entries are left out, so a link never leads a walk
// elsewhere.
std::vector<fs::path> RdpFilesOf(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list, and an error on the way ends the walk with
  // the files found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && IsRdpFile(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

Result<std::string> ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("cannot open the file");
  std::ostringstream content;
  // An empty file sets the fail bit on content, not on in, and so reads as empty text rather than
  // as an error.
  content << in.rdbuf();
  if (in.bad()) return Error::New("read failed");
  std::string text = content.str();
  if (!halvern::utf8::ValidString(text)) return Error::New("not UTF-8 text");
  return text;
}

// A missing ledger gives an empty set, and the sweep then deletes nothing.
std::set<std::string> WrittenNames(const fs::path& folder) {
  std::set<std::string> names;
  std::ifstream in(folder / kWrittenLedger);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.insert(line);
  }
  return names;
}

// True while path itself (not what a link points at) is a regular file.
bool IsPlainFile(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::set<int> LiveLocalPorts(const AppPrefs& prefs) {
  std::set<int> ports;
  const ForwardMetaMap meta = prefs.rdpForwardMeta();
  for (const std::string& entry : prefs.rdpForwards()) {
    const auto parsed = parseRdpForward(entry);
    if (!parsed || !parsed->localPort) continue;
    const auto record = meta.find(parsed->key());
    // A forward without a metadata record still counts as live; only a recorded give-up takes its
    // port away.
    if (record != meta.end() && record->second.gaveUp) continue;
    ports.insert(*parsed->localPort);
  }
  return ports;
}

}  // namespace

std::optional<ParsedRdpForward> parseRdpForward(std::string_view entry) {
  // The indexing and the unchecked PortNumber below rely on the canonical form: two or three
  // parts, with a plain peer port in range. An entry "pc:03389" goes on from here as "pc:3389".
  const std::optional<std::string> canonical = parseRdpForwardEntry(entry);
  if (!canonical) return std::nullopt;
  const std::vector<std::string_view> parts = [&] {
    std::vector<std::string_view> out;
    std::string_view rest = *canonical;
    for (size_t colon = rest.find(':'); colon != std::string_view::npos; colon = rest.find(':')) {
      out.push_back(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
    out.push_back(rest);
    return out;
  }();
  ParsedRdpForward parsed{.host = std::string(parts[0]), .peerPort = *PortNumber(parts[1])};
  if (parts.size() == 3) parsed.localPort = PortNumber(parts[2]);
  return parsed;
}

Result<fs::path> rdpFilesFolder() {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (data.isEmpty()) return Error::New("no application data directory");
  return fs::path(data.toStdString()) / "RemoteDesktop";
}

std::optional<int> parseRdpAddressPort(std::string_view text) {
  for (std::string_view line : SplitLines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!StartsWithFolded(line, kRdpAddressKey)) continue;
    const std::string_view value = halvern::ascii::TrimSpace(line.substr(kRdpAddressKey.size()));
    // The first address line decides. Another host there gives none, even if a later line points
    // at loopback.
    if (!StartsWithFolded(value, kLoopback)) return std::nullopt;
    return PortNumber(value.substr(kLoopback.size()));
  }
  return std::nullopt;
}

std::optional<std::string> rewriteRdpAddressLines(std::string_view text, std::string_view address) {
  const std::string replacement = std::string(kRdpAddressKey) + std::string(address);
  std::string out;
  bool changed = false;
  const std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    // The line feed goes between pieces, so a text without a final line end does not gain one.
    if (i > 0) out += '\n';
    const std::string_view line = lines[i];
    if (StartsWithFolded(line, kRdpAddressKey)) {
      const std::string next = replacement + (line.ends_with('\r') ? "\r" : "");
      // A line that differs only in case counts as changed, since the replacement carries the key
      // in lower case.
      changed = changed || next != line;
      out += next;
    } else {
      out += line;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

int patchRdpFilesForLocalPort(const fs::path& folder, int newPort, int oldPort) {
  if (newPort == oldPort || newPort <= 0 || oldPort <= 0) return 0;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  const std::string old = std::string(kRdpAddressKey) + std::string(kLoopback) + std::to_string(oldPort);
  const std::string address = std::string(kLoopback) + std::to_string(newPort);
  const std::string arrow = " (127.0.0.1:" + std::to_string(oldPort) + " \u2192 " + address + ")";
  int patched = 0;
  for (const fs::path& file : RdpFilesOf(folder)) {
    const Result<std::string> text = ReadText(file);
    if (!text.ok()) {
      Log().Warning("rdp-replay: failed to patch " + file.string() + ": " + text.error().Message());
      continue;
    }
    // The line end after the port keeps 13390 from matching 133901. The match is case-sensitive,
    // but once it succeeds the rewriter changes every address line of the file, whatever its case
    // or host.
    if (text->find(old + "\r\n") == std::string::npos && text->find(old + "\n") == std::string::npos) continue;
    const std::optional<std::string> next = rewriteRdpAddressLines(*text, address);
    // The search is not tied to a line start but the rewriter is: where the key stands only in
    // mid-line, it gives none and the file is left alone.
    if (!next || *next == *text) continue;
    if (const Error e = writeTextFileAtomically(file, *next); !e.ok()) {
      Log().Warning("rdp-replay: failed to patch " + file.string() + ": " + e.Message());
      continue;
    }
    ++patched;
    Log().Info("rdp-replay: patched " + file.string() + arrow);
  }
  if (patched == 0) {
    Log().Warning("rdp-replay: no .rdp file referenced 127.0.0.1:" + std::to_string(oldPort) + "; listener now on " +
                  address +
                  " \u2014 Remmina saved connections that still point at "
                  "the old port are stale; user can "
                  "re-import the .rdp file to refresh");
  }
  return patched;
}

int pruneOrphanRdpFilesIn(const AppPrefs& prefs, const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  const std::set<int> live = LiveLocalPorts(prefs);
  const std::set<std::string> written = WrittenNames(folder);
  int deleted = 0;
  for (const fs::path& file : RdpFilesOf(folder)) {
    // A file the user put here is theirs, whatever it points at.
    if (!written.contains(file.filename().string())) continue;
    const Result<std::string> text = ReadText(file);
    if (!text.ok()) {
      Log().Warning("rdp-replay: failed to inspect " + file.string() + ": " + text.error().Message());
      continue;
    }
    const std::optional<int> port = parseRdpAddressPort(*text);
    // A file with no readable loopback port is not an orphan and stays.
    if (!port || live.contains(*port)) continue;
    // The file type is looked up again just before the removal, because the entry may have been
    // replaced since the folder was listed.
    if (!IsPlainFile(file) || !fs::remove(file, ec)) {
      Log().Warning("rdp-replay: failed to inspect " + file.string() + ": " +
                    (ec ? ec.message() : std::string("not a regular file")));
      continue;
    }
    ++deleted;
    Log().Info("rdp-replay: deleted orphan " + file.string() + " (127.0.0.1:" + std::to_string(*port) +
               " not in live forwards)");
  }
  return deleted;
}

Error recordRdpFileWritten(const fs::path& folder, const std::string& name) {
  if (WrittenNames(folder).contains(name)) return Error();
  std::ofstream out(folder / kWrittenLedger, std::ios::app | std::ios::binary);
  out << name << '\n';
  // Flushing here brings a failed write to light before out is tested; left to the destructor, the
  // error would be lost. A missing folder fails already at the open.
  out.flush();
  if (!out) return Error::New("could not record " + name + " in " + (folder / kWrittenLedger).string());
  return Error();
}

Error writeTextFileAtomically(const fs::path& path, std::string_view content) {
  return halvern::atomicfile::WriteFile(path.string(), content, 0644);
}

}  // namespace velmora::state
