#include "base/ascii.h"
#include "halvern/bridge/mesh_exec_cwd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/mutex.h"
#include "base/percent.h"
#include "base/sprintf.h"
#include "base/utf8.h"
#include "net/netio/mkdir_all.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"
#include "util/pathclean/pathclean.h"

namespace halvern::bridge {

namespace {

constexpr uint8_t kOscEsc = 0x1b;
constexpr uint8_t kOscBel = 0x07;

struct MeshExecCWDDoc {
  std::map<std::string, std::string> entries;
};
constexpr auto kCWDDocFields = wire::Fields(HV_WIRE_FIELD(MeshExecCWDDoc, entries, wire::kOmitEmpty));
HV_WIRE_DEFINE(MeshExecCWDDoc, kCWDDocFields)

// Every read-modify-write of the file, across all shells of the process.
Mutex& MeshExecCWDMu() {
  static Mutex& mu = *new Mutex();
  return mu;
}

// A URL scheme's characters (RFC 3986): a letter, then letters, digits, "+",
// "-" and ".".
bool UrlSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A control character of the Latin-1 range.
bool Latin1Control(uint32_t r) { return r < 0x20 || (r >= 0x7f && r <= 0x9f); }

bool PrintableUTF8(std::string_view path) {
  while (!path.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(path);
    if (!d.valid || Latin1Control(d.rune)) return false;
    path.remove_prefix(d.size);
  }
  return true;
}

}  // namespace

void MeshExecOSC7Parser::Consume(std::span<const uint8_t> data,
                                 const std::function<void(std::string_view payload)>& finish) {
  using S = MeshExecOSC7State;
  for (const uint8_t b : data) {
    switch (state_) {
      case S::kGround:
        if (b == kOscEsc) state_ = S::kEscape;
        break;
      case S::kEscape:
        if (b == ']') {
          buf_.clear();
          state_ = S::kCollect;
        } else if (b != kOscEsc) {
          state_ = S::kGround;
        }
        break;
      case S::kCollect:
        if (b == kOscBel) {
          state_ = S::kGround;
          finish(buf_);
        } else if (b == kOscEsc) {
          state_ = S::kCollectEscape;
        } else if (buf_.size() < kMeshExecOSC7MaxPayload) {
          buf_.push_back(static_cast<char>(b));
        } else {
          buf_.clear();
          state_ = S::kDiscard;
        }
        break;
      case S::kCollectEscape:
        if (b == '\\') {
          state_ = S::kGround;
          finish(buf_);
        } else if (b == kOscBel) {
          state_ = S::kGround;
        } else if (b != kOscEsc) {
          state_ = S::kDiscard;
        }
        break;
      case S::kDiscard:
        if (b == kOscBel) {
          state_ = S::kGround;
        } else if (b == kOscEsc) {
          state_ = S::kDiscardEscape;
        }
        break;
      case S::kDiscardEscape:
        if (b == kOscBel || b == '\\') {
          state_ = S::kGround;
        } else if (b != kOscEsc) {
          state_ = S::kDiscard;
        }
        break;
    }
  }
}

std::optional<std::string> ParseMeshExecOSC7(std::string_view payload) {
  if (payload.size() <= 2 || payload.substr(0, 2) != "7;") return std::nullopt;
  std::string_view url = payload.substr(2);
  // A raw control character makes the URL unparsable, a fragment or query
  // disqualifies it.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '#' || c == '?') return std::nullopt;
  }
  size_t colon = 0;
  while (colon < url.size() && UrlSchemeChar(url[colon], colon == 0)) ++colon;
  if (colon == 0 || colon >= url.size() || url[colon] != ':') return std::nullopt;
  const std::string scheme = ascii::Lower(url.substr(0, colon));
  if (scheme != "file") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  // Anything not starting with "/" is an opaque part.
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  halvern::Result<std::string> path = halvern::PercentDecode(rest);
  if (!path.ok() || path->empty() || (*path)[0] != '/' || !PrintableUTF8(*path)) return std::nullopt;
  return pathclean::Clean(*path);
}

bool ValidMeshExecDir(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  const std::string probe = path + (path.back() == '/' ? "." : "/.");
  struct stat st {};
  return ::stat(probe.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string MeshExecHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  std::string clean = pathclean::Clean(home);
  return ValidMeshExecDir(clean) ? clean : "";
}

std::optional<std::string> MeshExecCWDKey(std::string_view stable_id, std::string_view home) {
  if (stable_id.empty()) return std::nullopt;
  std::string key(stable_id);
  key.push_back('\0');
  key += pathclean::Clean(home);
  return key;
}

std::map<std::string, std::string> ReadMeshExecCWDDoc(const std::string& state_dir) {
  std::ifstream in(state_dir + "/" + std::string(kMeshExecCWDFile), std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  MeshExecCWDDoc doc;
  if (wire::Unmarshal(ss.str(), &doc)) return {};
  return doc.entries;
}

Error WriteMeshExecCWDDoc(const std::string& state_dir, const std::map<std::string, std::string>& entries) {
  HV_ASSIGN_OR_RETURN(std::string data, wire::Marshal(MeshExecCWDDoc{entries}));
  HV_RETURN_IF_ERROR(netio::MkdirAll(state_dir, 0700));
  std::string tmp = state_dir + "/.mesh_exec_cwd_XXXXXX.tmp";
  const int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return Errorf("create temp in %s: %s", state_dir, std::string(std::strerror(errno)));
  struct Cleanup {
    int fd;
    const std::string& path;
    bool renamed = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!renamed) ::unlink(path.c_str());
    }
  } cleanup{fd, tmp};
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("write %s: %s", tmp, std::string(std::strerror(errno)));
    off += static_cast<size_t>(n);
  }
  const int closed = ::close(std::exchange(cleanup.fd, -1));
  if (closed != 0) return Errorf("close %s: %s", tmp, std::string(std::strerror(errno)));
  const std::string path = state_dir + "/" + std::string(kMeshExecCWDFile);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Errorf("rename %s: %s", tmp, std::string(std::strerror(errno)));
  }
  cleanup.renamed = true;
  return {};
}

std::string LoadMeshExecCWD(const std::string& state_dir, const std::string& key) {
  if (key.empty()) return "";
  MutexLock l(MeshExecCWDMu());
  std::map<std::string, std::string> entries = ReadMeshExecCWDDoc(state_dir);
  auto it = entries.find(key);
  return it == entries.end() ? "" : it->second;
}

Error SaveMeshExecCWD(const std::string& state_dir, const std::string& key, const std::string& dir) {
  if (key.empty()) return {};
  MutexLock l(MeshExecCWDMu());
  std::map<std::string, std::string> entries = ReadMeshExecCWDDoc(state_dir);
  auto it = entries.find(key);
  if (it != entries.end() && it->second == dir) return {};
  entries[key] = dir;
  return WriteMeshExecCWDDoc(state_dir, entries);
}

std::string RestoreMeshExecCWD(const std::string& state_dir, const std::string& key, const std::string& home) {
  std::string dir = LoadMeshExecCWD(state_dir, key);
  return ValidMeshExecDir(dir) ? dir : home;
}

void MeshExecCWDObserver::Write(std::span<const uint8_t> data) {
  parser_.Consume(data, [this](std::string_view payload) { Observe(payload); });
}

void MeshExecCWDObserver::Observe(std::string_view payload) {
  std::optional<std::string> dir = ParseMeshExecOSC7(payload);
  if (!dir || *dir == last_ || !ValidMeshExecDir(*dir)) return;
  if (Error err = SaveMeshExecCWD(state_dir_, key_, *dir)) {
    if (!logged_ && on_error_) on_error_(err);
    logged_ = true;
    return;
  }
  last_ = *dir;
}

}  // namespace halvern::bridge
