/*
 * Reads a zstd-compressed tar in one forward pass, either writing its entries below a root
 * directory or returning one member's bytes. Both ways build a Reader, step through the headers
 * and put each name through EntryPath before using it. When unpacking, ParentDir walks to the
 * entry's folder one descriptor at a time, and the entry is created relative to the descriptor it
 * returns. File contents draw on one byte budget for the whole archive, and the first error stops
 * the run with earlier entries still on disk.
 */
#include "helper/update/release_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "helper/update/owned_fd.h"

namespace velmora::helper::update {
namespace {

using halvern::Error;
using halvern::Result;

// Empty parts are dropped, so "a//b/" gives {"a", "b"} and "/" gives nothing. "." and ".." are
// kept for the callers to judge.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

class Reader {
 public:
  explicit Reader(int fd) : a_(archive_read_new(), &archive_read_free) {
    archive_read_support_filter_zstd(a_.get());
    archive_read_support_format_tar(a_.get());
    // The seek matters because fd may have been left at its end by whoever wrote it. Freeing the
    // archive does not close fd, which stays the caller's.
    ok_ = lseek(fd, 0, SEEK_SET) == 0 && archive_read_open_fd(a_.get(), fd, 64 << 10) == ARCHIVE_OK;
  }
  bool ok() const { return ok_; }
  archive* get() { return a_.get(); }
  std::string error() {
    const char* e = archive_error_string(a_.get());
    return e ? e : "unreadable archive";
  }

 private:
  std::unique_ptr<archive, decltype(&archive_read_free)> a_;
  bool ok_ = false;
};

Error Errno(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

// The directory that holds the last part of parts, made as needed, each
// step a real directory (never through a link).
Result<int> ParentDir(int root, const std::vector<std::string>& parts) {
  // Working on a duplicate lets the loop close each directory as it moves on without closing the
  // caller's root. For a single part the duplicate itself is returned; either way the caller must
  // close the result.
  int dir = dup(root);
  if (dir < 0) return Errno("dup");
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    if (mkdirat(dir, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      const Error e = Errno(parts[i]);
      close(dir);
      return e;
    }
    // An EEXIST from mkdirat may mean a file or a link is there, perhaps from an earlier entry.
    // O_DIRECTORY and O_NOFOLLOW make this open fail on both.
    const int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (next < 0) return Errno(parts[i] + " is not a directory");
    dir = next;
  }
  return dir;
}

Error WriteFile(archive* a, int dir, const std::string& name, mode_t mode, uint64_t& budget) {
  // O_EXCL makes a second entry of the same name fail instead of overwriting the first. The file
  // stays 0600 until its contents are complete.
  OwnedFd out(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return Errno(name);
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return Error::New(name + ": " + (archive_error_string(a) ? archive_error_string(a) : "bad data"));
    // Checking before subtracting keeps the unsigned budget from wrapping. With 10 bytes left, a
    // block of 11 is refused before any of it is written.
    if (size > budget || offset < 0) return Error::New("archive larger than allowed");
    budget -= size;
    const char* p = static_cast<const char*>(buf);
    for (size_t done = 0; done < size;) {
      // Blocks carry their own offsets, so gaps in a sparse entry are left as holes; the loop
      // finishes partial writes.
      const ssize_t n = pwrite(out.get(), p + done, size - done, offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Errno(name);
      done += static_cast<size_t>(n);
    }
  }
  // fchmod ignores the umask, so the final mode is exactly the one passed in.
  if (fchmod(out.get(), mode) != 0) return Errno(name);
  return Error();
}

}  // namespace

Result<std::string> EntryPath(const std::string& name) {
  if (name.empty() || name.front() == '/') return Error::New("absolute or empty name: " + name);
  std::string joined;
  for (const std::string& part : Split(name)) {
    if (part == "..") return Error::New("name climbs out: " + name);
    if (part == ".") continue;
    // "./bin//velmora" becomes "bin/velmora", while "./" leaves joined empty.
    joined += (joined.empty() ? "" : "/") + part;
  }
  return joined;
}

bool LinkStaysInside(const std::string& path, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  // path must have at least one part, or the subtraction wraps. For "lib/a" the depth is 1, so
  // "../bin/x" is accepted, and "../../x" fails at its second "..".
  size_t depth = Split(path).size() - 1;  // the link's folder below the top
  bool named = false;
  for (const std::string& part : Split(target)) {
    if (part == ".") continue;
    if (part != "..") {
      named = true;
      continue;
    }
    if (named || depth == 0) return false;
    depth--;
  }
  return true;
}

Error UnpackRelease(int fd, int root, const ArchiveLimits& limits) {
  Reader r(fd);
  if (!r.ok()) return Error::New("archive: " + r.error());
  // The budget lives outside the loop, so many small files count against max_bytes just as one
  // large file does.
  uint64_t budget = limits.max_bytes, entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    const int next = archive_read_next_header(r.get(), &e);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) return Error::New("archive: " + r.error());
    if (++entries > limits.max_entries) return Error::New("archive has too many entries");
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    if (name.size() > limits.max_name) return Error::New("name too long");
    if (archive_entry_hardlink(e)) return Error::New("hard link: " + name);
    const mode_t type = archive_entry_filetype(e);
    HV_ASSIGN_OR_RETURN(std::string path, EntryPath(name));
    if (path.empty()) {
      if (type == AE_IFDIR) continue;  // "./", the top itself
      return Error::New("entry without a name");
    }
    const std::vector<std::string> parts = Split(path);
    HV_ASSIGN_OR_RETURN(int dir_raw, ParentDir(root, parts));
    // Takes ownership at once, so the early returns below and the end of each pass close the
    // folder.
    OwnedFd dir(dir_raw);
    const std::string& leaf = parts.back();
    if (type == AE_IFREG) {
      const mode_t mode = (archive_entry_perm(e) & 0111) ? 0755 : 0644;
      HV_RETURN_IF_ERROR(WriteFile(r.get(), dir.get(), leaf, mode, budget));
    } else if (type == AE_IFDIR) {
      // The folder may already exist because ParentDir made it for an earlier child. Checking
      // without following links accepts a real directory but not a link to one.
      if (mkdirat(dir.get(), leaf.c_str(), 0755) != 0) {
        struct stat st{};
        if (errno != EEXIST || fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
          return Errno(path);
        }
      }
    } else if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(e);
      const std::string target = t ? t : "";
      if (!LinkStaysInside(path, target)) return Error::New("link leads outside: " + path + " -> " + target);
      if (symlinkat(target.c_str(), dir.get(), leaf.c_str()) != 0) return Errno(path);
    } else {
      return Error::New("not a file, folder or link: " + name);
    }
  }
  // Flushes the whole filesystem that holds root, which covers files and directories without an
  // fsync on each.
  if (syncfs(root) != 0) return Errno("sync");
  return Error();
}

Result<std::string> ReadMember(int fd, const std::string& name, size_t max) {
  Reader r(fd);
  if (!r.ok()) return Error::New("archive: " + r.error());
  for (;;) {
    archive_entry* e = nullptr;
    const int next = archive_read_next_header(r.get(), &e);
    if (next == ARCHIVE_EOF) return Error::New("archive holds no " + name);
    if (next != ARCHIVE_OK) return Error::New("archive: " + r.error());
    const char* raw = archive_entry_pathname(e);
    Result<std::string> path = EntryPath(raw ? raw : "");
    // Names are compared after EntryPath, so "./velmora-release.json" matches
    // "velmora-release.json". A refused name is skipped here, not treated as an error, and the
    // first match decides the result.
    if (!path.ok() || *path != name || archive_entry_filetype(e) != AE_IFREG) continue;
    // The declared size is checked before the buffer is allocated, so a huge claim costs no
    // memory.
    if (archive_entry_size(e) < 0 || static_cast<uint64_t>(archive_entry_size(e)) > max) {
      return Error::New(name + " too large");
    }
    std::string out(static_cast<size_t>(archive_entry_size(e)), '\0');
    const la_ssize_t n = archive_read_data(r.get(), out.data(), out.size());
    // Fewer bytes than the header declared is an error, so a truncated member is not returned as
    // if whole.
    if (n < 0 || static_cast<size_t>(n) != out.size()) return Error::New(name + ": " + r.error());
    return out;
  }
}

}  // namespace velmora::helper::update
