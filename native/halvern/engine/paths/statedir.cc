/*
 * Creates a directory tree, then checks and tightens the mode of its last component, turning
 * failed system calls into an Error with the errno text.
 */
#include "paths/statedir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/sprintf.h"
#include "net/netio/mkdir_all.h"

namespace halvern::paths {
namespace {

Error EnsureStateDirPerms(const std::string& dir) {
  if (std::filesystem::path(dir).filename() != "corvane") return Error();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Errorf("stat %s: %s", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("expected %q to be a directory; is %v", dir, Sprintf("%#o", st.st_mode));
  // The mask includes the set-uid, set-gid and sticky bits, so 02700 does not match and goes on to
  // chmod.
  if ((st.st_mode & 07777) == 0700) return Error();
  if (::chmod(dir.c_str(), 0700) != 0) return Errorf("chmod %s: %s", dir, std::strerror(errno));
  return Error();
}

}  // namespace

Error MkStateDir(const std::string& dir) {
  HV_RETURN_IF_ERROR(netio::MkdirAll(dir, 0700));
  return EnsureStateDirPerms(dir);
}

}  // namespace halvern::paths
