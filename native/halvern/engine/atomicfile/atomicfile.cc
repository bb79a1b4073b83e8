/*
 * Runs WriteFile as a chain of steps on a temporary file, each skipped once err is set, so the
 * first failure is the one returned and a single block does the cleanup. SyncDir runs only after
 * the rename, so an error from it means path already holds the new content. Most helpers return an
 * Error naming the operation and path, while ReadToEnd hands back a bare errno.
 */
#include "atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/sprintf.h"

namespace halvern::atomicfile {
namespace {

Error PathError(std::string_view op, std::string_view path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

// "a/b" gives "a", "/f" gives "/" and a bare "f" gives ".".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", name, errno);
    }
    // A write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Makes the rename durable. Filesystems that cannot sync a directory say so
// with EINVAL; there is nothing more to do on them.
Error SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0 && errno != EINVAL) err = PathError("sync", dir, errno);
  ::close(fd);
  return err;
}

}  // namespace

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to a directory is refused too. A failed stat, as for a path that
  // does not exist yet, lets the write go on.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Errorf("%s already exists and is not a regular file", path);
  }
  // The temporary file sits beside path because rename cannot cross filesystems.
  std::string tmpl = path + ".tmpXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) return PathError("open", tmpl, errno);
  const std::string tmp(name.data());

  Error err = WriteAll(fd, data, tmp);
  // fchmod is not subject to the umask, so the file gets exactly mode.
  if (!err && ::fchmod(fd, mode) != 0) err = PathError("chmod", tmp, errno);
  if (!err && ::fsync(fd) != 0) err = PathError("sync", tmp, errno);
  if (!err) {
    const int rc = ::close(fd);
    // Marks the descriptor as gone even when close failed, so the cleanup below does not close the
    // same number twice.
    fd = -1;
    if (rc != 0) err = PathError("close", tmp, errno);
  }
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Errorf("rename %s %s: %s", tmp, path, std::strerror(errno));
  if (err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  return SyncDir(DirOf(path));
}

Error Rename(const std::string& old_path, const std::string& new_path) {
  if (::rename(old_path.c_str(), new_path.c_str()) != 0) {
    return Errorf("rename %s %s: %s", old_path, new_path, std::strerror(errno));
  }
  return Error();
}

int ReadToEnd(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace halvern::atomicfile
