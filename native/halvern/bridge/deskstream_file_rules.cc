// The rules of desk file transfers that need neither a session nor a
// connection: cleaning the names that come from the other side, choosing a
// free name, the speed shown in the poll, the poll's entry, and the plan of
// a local item.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "halvern/bridge/deskstream_file.h"

namespace halvern::bridge {

namespace {

// These helpers hold no state of their own and work on what the caller passes in. deskPlanSend
// flattens a local item into a file list, recursing through WalkDeskSendFolder, while
// sanitizeDeskRelPath checks a relative path segment by segment and uses sanitizeWindowsNameSeg
// for a Windows host. The speed, sorting and JSON helpers serve pollJSON, which calls them with
// fileMu held because they read or change live records.
constexpr int kDeskUniqueTries = 9999;

// "/a/b/" gives "b", and "/" stays "/" rather than becoming empty.
std::string DeskBaseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

Error DeskCodeText(const std::error_code& ec) { return Error::New(ec.message()); }

// Expects an upper-case stem without its extension. COM1 to COM9 match, COM0 and COM10 do not.
bool IsWindowsReservedStem(std::string_view stem) {
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// Walks one folder of a plan in lexical order.
Error WalkDeskSendFolder(const std::filesystem::path& dir, const std::string& rel, deskSendPlan& plan) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A folder that cannot be listed fails the whole plan, at any depth, whereas a single entry that
  // cannot be examined is just counted as skipped.
  if (ec) return DeskCodeText(ec);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::filesystem::path p = dir / n;
    const std::string child = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      plan.skipped++;
    } else if (S_ISDIR(st.st_mode)) {
      HV_RETURN_IF_ERROR(WalkDeskSendFolder(p, child, plan));
    } else if (S_ISREG(st.st_mode)) {
      plan.files.push_back({p.string(), child});
      plan.totalBytes += st.st_size;
    } else {
      // Symbolic links end up here because lstat does not follow them, which also keeps the walk
      // from looping or leaving the folder.
      plan.skipped++;
    }
  }
  return Error();
}

}  // namespace

std::string sanitizeWindowsNameSeg(std::string_view seg) {
  std::string out(seg);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // Reached by names made up of dots and spaces alone, such as "...".
  if (out.empty()) return "_";
  std::string upper = out;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Only the upper-case copy is cut for the comparison, so "con.txt" is matched as "CON" and
  // returned as "_con.txt".
  if (const size_t dot = upper.rfind('.'); dot != std::string::npos) upper.resize(dot);
  return IsWindowsReservedStem(upper) ? "_" + out : out;
}

// ".\a\b" becomes "a/b", while "/a", "a//b", "a/../b" and "a/" give none. Backslashes count as
// separators on every platform.
std::optional<std::string> sanitizeDeskRelPath(std::string_view path, std::string_view platform) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view rest = p;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  if (rest.empty() || rest == "." || rest.starts_with("/")) return std::nullopt;
  std::string out;
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    // Cleaning after the ".." check cannot bring ".." back: trailing dots and spaces are stripped,
    // so ".. " turns into "_".
    out += platform == "windows" ? sanitizeWindowsNameSeg(seg) : std::string(seg);
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

std::string deskUniqueName(std::string_view name, bool isDir, const std::function<bool(const std::string&)>& taken,
                           Time now) {
  if (!taken(std::string(name))) return std::string(name);
  std::string_view stem = name, ext;
  // A leading dot does not start an extension: ".profile" becomes ".profile (1)", "a.tar.gz"
  // becomes "a.tar (1).gz", and a folder "v1.2" becomes "v1.2 (1)".
  if (const size_t dot = name.rfind('.'); !isDir && dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 1; n <= kDeskUniqueTries; n++) {
    std::string candidate = Sprintf("%s (%d)%s", stem, n, ext);
    if (!taken(candidate)) return candidate;
  }
  // The added 10,000 keeps this number above all those already tried.
  return Sprintf("%s (%d)%s", stem, now.UnixNano() % 1'000'000 + 10'000, ext);
}

void deskUpdateXferSpeedLocked(deskFileTransfer& x, Time now) {
  if (x.lastPollAt) {
    const double secs = std::chrono::duration<double>(now.Sub(*x.lastPollAt)).count();
    // Without elapsed time the old sample stays, which avoids a division by zero and lets the next
    // poll measure the whole interval.
    if (secs <= 0) return;
    const int64_t inst = std::max<int64_t>(0, static_cast<int64_t>(static_cast<double>(x.sentBytes - x.lastPollSent) / secs));
    // Averaging smooths the figure: at 400 B/s, 3000 new bytes in 2 s give 1500, shown as 950. A
    // speed of zero takes the new value directly.
    x.speedBps = x.speedBps == 0 ? inst : (x.speedBps + inst) / 2;
  }
  x.lastPollAt = now;
  x.lastPollSent = x.sentBytes;
}

void sortXfersByFinished(std::vector<deskFileTransfer*>& xs) {
  for (size_t i = 1; i < xs.size(); i++) {
    // Strictly earlier times alone are swapped, so records that finished at the same moment keep
    // their request order from pollJSON.
    for (size_t j = i; j > 0 && xs[j]->finishedAt.Before(xs[j - 1]->finishedAt); j--) std::swap(xs[j], xs[j - 1]);
  }
}

// Optional fields are left out when empty or zero, but the byte and file counts are written even
// at zero.
std::string deskFileTransferJSON(const deskFileTransfer& x) {
  nlohmann::ordered_json j;
  j["id"] = x.id;
  j["name"] = x.name;
  if (!x.dir.empty()) j["dir"] = x.dir;
  if (x.isDir) j["isDir"] = true;
  j["status"] = x.status;
  j["totalBytes"] = x.totalBytes;
  j["sentBytes"] = x.sentBytes;
  if (x.speedBps != 0) j["speedBps"] = x.speedBps;
  j["filesTotal"] = x.filesTotal;
  j["filesDone"] = x.filesDone;
  if (x.skipped != 0) j["skipped"] = x.skipped;
  if (!x.landed.empty()) j["landed"] = x.landed;
  if (!x.saveDir.empty()) j["saveDir"] = x.saveDir;
  if (!x.errMsg.empty()) j["error"] = x.errMsg;
  return j.dump();
}

Result<deskSendPlan> deskPlanSend(const std::string& path) {
  const std::string base = DeskBaseOf(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Errorf("stat %s: %w", base, deskErrnoText(errno));
  deskSendPlan plan;
  if (S_ISREG(st.st_mode)) {
    plan.files.push_back({path, ""});
    plan.totalBytes = st.st_size;
    return plan;
  }
  // A symbolic link given as the item itself is refused here, even when it points to a regular
  // file.
  if (!S_ISDIR(st.st_mode)) return Errorf("%s: only files and folders can be sent", base);
  plan.isDir = true;
  if (Error err = WalkDeskSendFolder(path, "", plan)) return Errorf("read folder %s: %w", base, err);
  return plan;
}

std::string deskBaseName(std::string_view path) { return DeskBaseOf(path); }

Error deskErrnoText(int err) { return Error::New(std::strerror(err)); }

}  // namespace halvern::bridge
