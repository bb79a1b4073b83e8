/*
 * Makes a directory path by recursion: a level that exists ends the climb, and the missing ones
 * are made from the top down as the calls return.
 */
#include "net/netio/mkdir_all.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/sprintf.h"
#include "net/netio/fd.h"

namespace halvern::netio {
namespace {

Error ExistingDirectory(const std::string& path, const struct stat& st) {
  return S_ISDIR(st.st_mode) ? Error() : Errorf("mkdir %s: not a directory", path);
}

}  // namespace

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return ExistingDirectory(dir, st);
  // Trailing slashes are skipped before the parent is cut: "a/b/" gives last 2, slash 1 and the
  // parent "a".
  const size_t last = dir.find_last_not_of('/');
  const size_t slash = last == std::string::npos ? std::string::npos : dir.rfind('/', last);
  if (slash != std::string::npos && slash > 0) HV_RETURN_IF_ERROR(MkdirAll(dir.substr(0, slash), mode));
  if (::mkdir(dir.c_str(), mode) == 0) return Error();
  // Saved because the stat below may overwrite errno.
  const int err = errno;
  // Made meanwhile by someone else: fine when it is a directory.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0) return ExistingDirectory(dir, st);
  return ErrnoError("mkdir " + dir, err);
}

}  // namespace halvern::netio
