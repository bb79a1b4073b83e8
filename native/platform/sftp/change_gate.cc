#include "platform/sftp/change_gate.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/sprintf.h"
#include "platform/sftp/path.h"

namespace halvern::sftp {
namespace {

constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// openat2 has no glibc wrapper yet. A resolution that would leave the folder
// fails with EXDEV, which is a refusal here.
int OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode, UniqueFd* out) {
  open_how how{};
  // openat2 refuses O_PATH with any flag beyond these few.
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY));
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = kBeneath;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof(how));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) return errno == EXDEV ? EACCES : errno;
  *out = UniqueFd(static_cast<int>(fd));
  return 0;
}

int Errno(int rc) { return rc == 0 ? 0 : errno; }

}  // namespace

int ChangeGate::Target::at() const { return dir.valid() ? dir.get() : AT_FDCWD; }

Result<ChangeGate> ChangeGate::New(const WritePolicy& policy, std::string working_dir) {
  if (policy.kind() != WritePolicy::Kind::kBeneath) return ChangeGate(policy, std::move(working_dir), UniqueFd());
  // The folder's real path, so that the absolute paths a client learns from
  // REALPATH compare equal to it.
  char real[PATH_MAX];
  if (policy.dir().empty() || ::realpath(policy.dir().c_str(), real) == nullptr) {
    return Errorf("sftp: write folder %q: %s", policy.dir(), std::string(strerror(errno)));
  }
  const int fd = ::open(real, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("sftp: write folder %q: %s", policy.dir(), std::string(strerror(errno)));
  // Relative paths of changes mean what they mean for reading: below the
  // working folder, by its real path too.
  char base[PATH_MAX];
  const bool have_base = ::realpath(working_dir.empty() ? "." : working_dir.c_str(), base) != nullptr;
  return ChangeGate(WritePolicy::Beneath(real), have_base ? base : real, UniqueFd(fd));
}

int ChangeGate::Locate(const std::string& path, Target* t) const {
  switch (policy_.kind()) {
    case WritePolicy::Kind::kReadOnly:
      return EACCES;
    case WritePolicy::Kind::kUnrestricted:
      t->name = JoinPath(base_, path);
      return 0;
    case WritePolicy::Kind::kBeneath:
      break;
  }
  const std::string& dir = policy_.dir();
  const std::string abs = CleanPath(JoinPath(base_, path));
  // The folder itself is not to be changed, only what lies below it.
  if (abs == dir || !IsWithin(abs, dir)) return EACCES;
  const std::string rel = RelativeToRoot(abs);
  const size_t slash = rel.rfind('/');
  t->name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  return OpenBeneath(root_.get(), DirName(rel), O_PATH | O_DIRECTORY, 0, &t->dir);
}

bool ChangeGate::MayChangeIn(const std::string& dir) const {
  // An entry of the folder is where a change there would happen.
  Target t;
  return Locate(JoinPath(dir.empty() ? "." : dir, "entry"), &t) == 0;
}

std::string ChangeGate::RelativeToRoot(const std::string& abs) const {
  const std::string& dir = policy_.dir();
  return abs.substr(dir == "/" ? 1 : dir.size() + 1);
}

int ChangeGate::OpenAt(const Target& t, int flags, mode_t mode, UniqueFd* out) const {
  if (t.dir.valid()) return OpenBeneath(t.dir.get(), t.name, flags, mode, out);
  const int fd = ::openat(AT_FDCWD, t.name.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return errno;
  *out = UniqueFd(fd);
  return 0;
}

int ChangeGate::Open(const std::string& path, int flags, mode_t mode, UniqueFd* out) const {
  Target t;
  if (int err = Locate(path, &t)) return err;
  return OpenAt(t, flags, mode, out);
}

int ChangeGate::Mkdir(const std::string& path, mode_t mode) const {
  Target t;
  if (int err = Locate(path, &t)) return err;
  return Errno(::mkdirat(t.at(), t.name.c_str(), mode));
}

int ChangeGate::Remove(const std::string& path) const {
  Target t;
  if (int err = Locate(path, &t)) return err;
  return Errno(::unlinkat(t.at(), t.name.c_str(), 0));
}

int ChangeGate::RemoveDir(const std::string& path) const {
  Target t;
  if (int err = Locate(path, &t)) return err;
  return Errno(::unlinkat(t.at(), t.name.c_str(), AT_REMOVEDIR));
}

int ChangeGate::Rename(const std::string& oldpath, const std::string& newpath, bool replace) const {
  Target from, to;
  if (int err = Locate(oldpath, &from)) return err;
  if (int err = Locate(newpath, &to)) return err;
  if (replace) return Errno(::renameat(from.at(), from.name.c_str(), to.at(), to.name.c_str()));
  if (::renameat2(from.at(), from.name.c_str(), to.at(), to.name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without RENAME_NOREPLACE: check, then rename.
  struct stat st;
  if (::fstatat(to.at(), to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return Errno(::renameat(from.at(), from.name.c_str(), to.at(), to.name.c_str()));
}

int ChangeGate::Link(const std::string& oldpath, const std::string& newpath) const {
  Target from, to;
  if (int err = Locate(oldpath, &from)) return err;
  if (int err = Locate(newpath, &to)) return err;
  return Errno(::linkat(from.at(), from.name.c_str(), to.at(), to.name.c_str(), 0));
}

int ChangeGate::Symlink(const std::string& target, const std::string& link) const {
  if (policy_.kind() == WritePolicy::Kind::kBeneath) {
    // Where the link will lead, read as the kernel will: from the link's
    // own folder.
    const std::string& dir = policy_.dir();
    const std::string leads_to = CleanPath(JoinPath(DirName(CleanPath(JoinPath(base_, link))), target));
    if (target.empty() || !IsWithin(leads_to, dir)) return EACCES;
  }
  Target t;
  if (int err = Locate(link, &t)) return err;
  if (::symlinkat(target.c_str(), t.at(), t.name.c_str()) != 0) return errno;
  if (!t.dir.valid()) return 0;
  // The text alone can deceive: "." chains through other links, or links
  // that lead elsewhere than their names say. The kernel follows it from
  // the folder now; one it would not keep beneath goes again.
  UniqueFd probe;
  const int err = OpenBeneath(root_.get(), RelativeToRoot(CleanPath(JoinPath(base_, link))), O_PATH, 0, &probe);
  if (err == EACCES || err == ELOOP) {
    (void)::unlinkat(t.at(), t.name.c_str(), 0);
    return EACCES;
  }
  return 0;
}

int ChangeGate::SetStat(const std::string& path, const Attrs& a) const {
  Target t;
  if (int err = Locate(path, &t)) return err;
  if (!t.dir.valid()) return ApplyAttrs(t.name, a);
  // Pinned by a descriptor opened beneath the folder; the kernel's own
  // link to it names exactly that file.
  UniqueFd fd;
  if (int err = OpenAt(t, O_PATH, 0, &fd)) return err;
  return ApplyAttrs(Sprintf("/proc/self/fd/%d", fd.get()), a);
}

int ApplyAttrs(const std::string& path, const Attrs& a) {
  const char* p = path.c_str();
  if ((a.flags & kAttrSize) && ::truncate(p, static_cast<off_t>(a.size)) != 0) return errno;
  if ((a.flags & kAttrUidGid) && ::chown(p, a.uid, a.gid) != 0) return errno;
  if ((a.flags & kAttrPermissions) && ::chmod(p, a.permissions & 0777) != 0) return errno;
  if (a.flags & kAttrAcModTime) {
    const timeval tv[2] = {{static_cast<time_t>(a.atime), 0}, {static_cast<time_t>(a.mtime), 0}};
    if (::utimes(p, tv) != 0) return errno;
  }
  return 0;
}

int ApplyAttrs(int fd, const Attrs& a) {
  if ((a.flags & kAttrSize) && ::ftruncate(fd, static_cast<off_t>(a.size)) != 0) return errno;
  if ((a.flags & kAttrUidGid) && ::fchown(fd, a.uid, a.gid) != 0) return errno;
  if ((a.flags & kAttrPermissions) && ::fchmod(fd, a.permissions & 0777) != 0) return errno;
  if (a.flags & kAttrAcModTime) {
    const timespec ts[2] = {{static_cast<time_t>(a.atime), 0}, {static_cast<time_t>(a.mtime), 0}};
    if (::futimens(fd, ts) != 0) return errno;
  }
  return 0;
}

}  // namespace halvern::sftp
