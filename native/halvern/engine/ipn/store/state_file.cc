/*
 * Turns the map of pairs into the state file's text and back, and loads the raw file. Decoding
 * collects pairs member by member, and errors met on the way surface at Finish.
 */
#include "ipn/store/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "atomicfile/atomicfile.h"
#include "base/sprintf.h"
#include "types/wire/json.h"

namespace halvern::ipn::store {

std::string EncodeStateFile(const StateMap& m) {
  if (m.empty()) return "{}";
  std::string out = "{";
  for (const auto& [k, v] : m) {
    // A size of 1 means only "{" is written, so the first member gets no comma.
    out += out.size() == 1 ? "\n  " : ",\n  ";
    wire::Writer key;
    key.String(k);
    wire::Writer value;
    value.Bytes(v.data(), v.size());
    out += key.Take();
    out += ": ";
    out += value.Take();
  }
  out += "\n}";
  return out;
}

Result<StateMap> DecodeStateFile(std::string_view text) {
  StateMap m;
  wire::Reader r(text);
  r.ReadObject([&](std::string_view key) {
    std::string& v = m[std::string(key)];
    if (r.Peek() != wire::Reader::Kind::kString) return r.TypeError("[]uint8");
    r.ReadBytes(&v);
  });
  HV_RETURN_IF_ERROR(r.Finish());
  return m;
}

Result<FileContents> ReadFileIfExists(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as missing. A permission error taken for it would let NewFileStore write
    // "{}" over existing state.
    if (errno == ENOENT) return FileContents();
    return Errorf("open %s: %s", path, std::strerror(errno));
  }
  std::string out;
  // The error number is kept in e, so close cannot disturb it.
  const int e = atomicfile::ReadToEnd(fd, out);
  ::close(fd);
  if (e != 0) return Errorf("read %s: %s", path, std::strerror(e));
  return FileContents{.exists = true, .data = std::move(out)};
}

}  // namespace halvern::ipn::store
