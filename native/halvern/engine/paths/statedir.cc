#include "paths/statedir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/sprintf.h"

namespace halvern::paths {
namespace {

Error EnsureStateDirPerms(const std::string& dir) {
  if (std::filesystem::path(dir).filename() != "corvane") return Error();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Errorf("stat %s: %s", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("expected %q to be a directory; is %v", dir, Sprintf("%#o", st.st_mode));
  if ((st.st_mode & 07777) == 0700) return Error();
  if (::chmod(dir.c_str(), 0700) != 0) return Errorf("chmod %s: %s", dir, std::strerror(errno));
  return Error();
}

}  // namespace

Error MkStateDir(const std::string& dir) {
  // Level by level, as create_directories would make new levels 0777.
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(dir)) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("mkdir %s: %s", built.string(), std::strerror(errno));
    }
  }
  return EnsureStateDirPerms(dir);
}

}  // namespace halvern::paths
