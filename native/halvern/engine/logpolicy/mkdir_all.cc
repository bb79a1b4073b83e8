/*
 * Creates a directory path recursively, parents first, stopping at the first failure.
 */
#include "logpolicy/mkdir_all.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/sprintf.h"
#include "net/netio/fd.h"

namespace halvern::logpolicy {

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Errorf("mkdir %s: not a directory", dir);
  }
  // Trailing slashes are passed over: "/a/b/" gives slash 2 and the parent "/a".
  const size_t slash = dir.find_last_not_of('/') == std::string::npos ? std::string::npos
                                                                      : dir.rfind('/', dir.find_last_not_of('/'));
  if (slash != std::string::npos && slash > 0) HV_RETURN_IF_ERROR(MkdirAll(dir.substr(0, slash), mode));
  // Another process may create the directory after the stat above, hence EEXIST is accepted.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return netio::ErrnoError("mkdir " + dir, errno);
  return Error();
}

}  // namespace halvern::logpolicy
