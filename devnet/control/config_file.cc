/*
 * Reads a file in blocks into a string, and checks a JSON object's keys against a short list,
 * reporting the first stranger.
 */
#include "devnet/control/config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/sprintf.h"

namespace halvern::devcontrol {

Result<std::string> ReadConfigFile(const std::string& path, std::string_view what) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Errorf("%s: open %s: %s", what, path, std::string(strerror(errno)));
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and must
  // be asked before fclose.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return Errorf("%s: read %s failed", what, path);
  return text;
}

Error CheckObjectKeys(const nlohmann::json& o, std::initializer_list<std::string_view> allowed,
                      std::string_view where) {
  if (!o.is_object()) return Errorf("%s: not an object", where);
  for (const auto& [k, v] : o.items()) {
    bool ok = false;
    // An empty list refuses every key, so only an empty object passes.
    for (std::string_view a : allowed) ok = ok || a == k;
    if (!ok) return Errorf("%s: unknown key %q", where, k);
  }
  return Error();
}

}  // namespace halvern::devcontrol
