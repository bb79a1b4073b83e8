// A directory on disk as a read-only file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/sprintf.h"
#include "util/rofs/rofs.h"

namespace halvern::rofs {
namespace {

// Holds a copy of the stat result, so later changes on disk do not show in it.
class DiskInfo final : public FileInfo {
 public:
  DiskInfo(std::string name, const struct stat& st) : name_(std::move(name)), st_(st) {}
  std::string Name() const override { return name_; }
  int64_t Size() const override { return st_.st_size; }
  Time ModTime() const override { return Time::Unix(st_.st_mtim.tv_sec, st_.st_mtim.tv_nsec); }
  bool IsDir() const override { return S_ISDIR(st_.st_mode); }

 private:
  std::string name_;
  struct stat st_;
};

// Owns fd_, where -1 means closed. name_ is the name inside the file system and goes into errors;
// path_ is the path on disk and serves the listing. One class serves files and directories, so
// IsDir from Stat, not a cast to DirReader, tells them apart.
class DiskFile final : public File, public Seeker, public DirReader {
 public:
  DiskFile(int fd, std::string name, std::string path) : fd_(fd), name_(std::move(name)), path_(std::move(path)) {}
  ~DiskFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (fd_ < 0) return NewPathError("read", name_, ErrClosed());
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      // A signal arrived before any byte was read; nothing is lost by trying again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return NewPathError("read", name_, FromErrno(errno));
      // A count of 0 means the end only if there was room for a byte; an empty buffer gets 0 back
      // instead.
      if (n == 0 && !buf.empty()) return ErrEOF();
      return static_cast<size_t>(n);
    }
  }
  Result<FileInfoPtr> Stat() override {
    struct stat st {};
    if (fd_ < 0) return NewPathError("stat", name_, ErrClosed());
    if (::fstat(fd_, &st) != 0) return NewPathError("stat", name_, FromErrno(errno));
    return FileInfoPtr(std::make_shared<DiskInfo>(BaseName(name_), st));
  }
  Error Close() override {
    if (fd_ < 0) return NewPathError("close", name_, ErrClosed());
    ::close(fd_);
    // Keeps the destructor from closing the number again, which may by then belong to another open
    // file.
    fd_ = -1;
    return Error();
  }
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    const int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
    const off_t r = ::lseek(fd_, offset, w);
    // lseek gives EINVAL when the offset would fall before the start; mapping it to ErrInvalid
    // matches what MemFile reports.
    if (r < 0) return NewPathError("seek", name_, errno == EINVAL ? ErrInvalid() : FromErrno(errno));
    return static_cast<int64_t>(r);
  }
  Result<std::vector<FileInfoPtr>> ReadDir() override {
    std::error_code ec;
    std::vector<FileInfoPtr> out;
    for (const auto& e : std::filesystem::directory_iterator(path_, ec)) {
      struct stat st {};
      // stat follows symbolic links, so a link to a directory is listed as one; an entry that
      // cannot be examined, such as a dangling link, is left out.
      if (::stat(e.path().c_str(), &st) != 0) continue;
      out.push_back(std::make_shared<DiskInfo>(e.path().filename().string(), st));
    }
    if (ec) return NewPathError("readdir", name_, Error::New(ec.message()));
    // The iterator's order is unspecified, while DirReader promises name order.
    std::sort(out.begin(), out.end(), [](const FileInfoPtr& a, const FileInfoPtr& b) { return a->Name() < b->Name(); });
    return out;
  }

 private:
  int fd_;
  const std::string name_;
  const std::string path_;
};

class DiskFS final : public FS {
 public:
  explicit DiskFS(std::string root) : root_(std::move(root)) {}
  Result<FilePtr> Open(std::string_view name) override {
    // Has to run before the join: it refuses "..", empty elements and a leading slash, so the
    // joined text never climbs above root_.
    if (!ValidPath(name)) return NewPathError("open", name, ErrNotExist());
    const std::string path = name == "." ? root_ : root_ + "/" + std::string(name);
    // O_RDONLY opens directories as well as files. O_CLOEXEC keeps the descriptor out of programs
    // started with exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NewPathError("open", name, FromErrno(errno));
    return FilePtr(std::make_shared<DiskFile>(fd, std::string(name), path));
  }

 private:
  const std::string root_;
};

}  // namespace

FSPtr NewDirFS(std::string root) { return std::make_shared<DiskFS>(std::move(root)); }

}  // namespace halvern::rofs
