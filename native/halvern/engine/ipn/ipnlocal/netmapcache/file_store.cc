/*
 * Keeps each cache entry as one file in a directory, named by the hex form of its key. Reading,
 * writing and removing go from key to path through PathOf, and listing goes back through
 * HexDecode, so every name in the directory has to be valid hex. A missing file or directory is an
 * ordinary state here: it gives ErrKeyNotFound, an empty listing or a successful removal.
 */
#include "ipn/ipnlocal/netmapcache/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/hex.h"
#include "base/sprintf.h"

namespace halvern::netmapcache {
namespace {

namespace fs = std::filesystem;

// Reads two digits per byte: "73656c66" becomes "self", its first pair 7 and 3 giving 0x73, an
// "s". The error names the first bad digit of the pair.
Result<std::string> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return Error::New("encoding/hex: odd length hex string");
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) {
      return Errorf("encoding/hex: invalid byte: U+%04X %q", static_cast<unsigned char>(s[hi < 0 ? i : i + 1]),
                    std::string(1, s[hi < 0 ? i : i + 1]));
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

Error OSError(std::string_view op, const std::string& path, int e) {
  return Errorf("%s %s: %s", op, path, std::strerror(e));
}

}  // namespace

// Allocated once and never freed, so the reference stays valid even while static objects are
// destroyed at exit.
const Error& ErrKeyNotFound() {
  static const Error& e = *new Error(Error::New("storage key not found"));
  return e;
}

const Error& ErrCacheNotAvailable() {
  static const Error& e = *new Error(Error::New("netmap cache is not available"));
  return e;
}

// Hex keeps any byte of a key, such as a slash, from acting as part of the path.
std::string FileStore::PathOf(const std::string& key) const { return (fs::path(dir_) / HexEncode(key)).string(); }

void FileStore::List(const Context&, std::string_view prefix,
                     const std::function<bool(const std::string& key, const Error& err)>& yield) {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  // Nothing was stored yet, which is no error.
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) {
    yield("", OSError("open", dir_, ec.value()));
    return;
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed increment ends the loop, here or through its condition, and the check below reports
    // it.
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    yield("", OSError("readdir", dir_, ec.value()));
    return;
  }
  // Directory order is unspecified. Two digits per byte make the order of the names that of the
  // keys.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Result<std::string> key = HexDecode(name);
    if (!key.ok()) {
      yield("", key.error());
      // One bad name ends the listing, whatever the prefix; keys sorted before it have already
      // been yielded.
      return;
    }
    if (key->starts_with(prefix) && !yield(*key, Error())) return;
  }
}

Result<std::string> FileStore::Load(const Context&, const std::string& key) {
  const std::string path = PathOf(key);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Wrapped with %w, so that Is still finds ErrKeyNotFound behind the message with the key.
    if (errno == ENOENT) return Errorf("key %q not found: %w", key, ErrKeyNotFound());
    return OSError("open", path, errno);
  }
  std::string out;
  const int e = atomicfile::ReadToEnd(fd, out);
  ::close(fd);
  // Checked after the close, so the descriptor is released on both paths.
  if (e != 0) return OSError("read", path, e);
  return out;
}

Error FileStore::Remove(const Context&, const std::string& key) {
  const std::string path = PathOf(key);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OSError("remove", path, errno);
  return Error();
}

Error FileStore::Store(const Context&, const std::string& key, std::string_view value) {
  // Mode 0600 leaves the entry readable and writable by its owner alone.
  return atomicfile::WriteFile(PathOf(key), value, 0600);
}

}  // namespace halvern::netmapcache
