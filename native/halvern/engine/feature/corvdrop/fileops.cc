/*
 * Gives name-checked access to the files directly under one root directory. A caller's file name
 * goes through validFileName and is joined to the root by path() before a system call sees it; the
 * source argument of Rename is instead a full path, used as given. Opened descriptors are handed
 * to an OSFile, which closes them. Rename moves a finished file to its final name, using
 * sha256File to recognise identical content and nextFilename to number a clash. The check for a
 * free name and the move that follows share one process-wide lock.
 */
#include "feature/corvdrop/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <regex>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "util/rofs/rofs.h"

namespace halvern::corvdrop {
namespace {

// One lock for every root of the process, so two renames never pick the
// same free name.
Mutex& renameMu() {
  // Allocated once and never freed, so the lock stays usable while other statics are destroyed at
  // exit.
  static Mutex& mu = *new Mutex();
  return mu;
}

// One part of a file extension: a dot, up to 3 letters or digits, a letter,
// up to 3 letters or digits. The whole pattern is a run of these at the end
// of the name; it is matched part by part so that backtracking stays linear.
const std::regex& extPartRe() {
  // ".gz" and ".mp3" match; ".3" does not, as it has no letter.
  static const std::regex& re = *new std::regex(R"(\.[a-zA-Z0-9]{0,3}[a-zA-Z][a-zA-Z0-9]{0,3})");
  return re;
}

// Matches a number such as " (12)" wherever it stands in the text, so a hit does not prove that
// the name ends with it; nextFilename checks that separately.
const std::regex& numberRe() {
  static const std::regex& re = *new std::regex(R"( \([0-9]+\))");
  return re;
}

// Applied to the first and last rune of a name only. Spaces inside a name are judged by
// isGraphicRune.
bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Graphic: printable, or a Unicode space separator.
bool isGraphicRune(uint32_t r) {
  // A no-break space passes here, while tabs and newlines do not, so the former may stand inside a
  // name.
  return unicode::IsPrint(r) || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

// s must not be empty, or size() - 1 wraps around. Steps back over UTF-8 continuation bytes to the
// lead byte: for "a" followed by C2 A0 it stops at C2 and decodes U+00A0.
uint32_t lastRune(std::string_view s) {
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) i--;
  return utf8::DecodeRune(s.substr(i)).rune;
}

// Creates missing parents first by recursing on the part before the last slash. An empty path and
// an existing directory both count as done; stat follows links, so a link to a directory is
// accepted too.
Error mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return rofs::NewPathError("mkdir", dir, Error::New("not a directory"));
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) HV_RETURN_IF_ERROR(mkdirAll(dir.substr(0, slash), mode));
  // EEXIST is accepted because someone else may create the directory between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return rofs::NewPathError("mkdir", dir, rofs::FromErrno(errno));
  return Error();
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

// An error from close is lost here, so a writer that must know about it has to call Close itself.
OSFile::~OSFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> OSFile::Read(std::span<uint8_t> buf) {
  if (fd_ < 0) return rofs::NewPathError("read", path_, rofs::ErrClosed());
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return rofs::NewPathError("read", path_, rofs::FromErrno(errno));
    return static_cast<size_t>(n);
  }
}

Error OSFile::Write(std::span<const uint8_t> data) {
  if (fd_ < 0) return rofs::NewPathError("write", path_, rofs::ErrClosed());
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return rofs::NewPathError("write", path_, rofs::FromErrno(errno));
    // The kernel may take only part of the data: if 4 of 10 bytes were written, the loop goes on
    // with the other 6.
    data = data.subspan(static_cast<size_t>(n));
  }
  return Error();
}

Error OSFile::Close() {
  if (fd_ < 0) return rofs::NewPathError("close", path_, rofs::ErrClosed());
  const int rc = ::close(fd_);
  // Cleared even when close failed, since the descriptor number may already belong to another file
  // and must not be closed again by the destructor.
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return rofs::NewPathError("close", path_, rofs::FromErrno(errno));
  return Error();
}

bool validFileName(std::string_view name) {
  // The limit is 255 bytes, not characters. These checks come first because lastRune needs a
  // non-empty string and the decoding below expects valid UTF-8.
  if (name.empty() || name.size() >= 256 || !utf8::ValidString(name)) return false;
  if (isSpaceRune(utf8::DecodeRune(name).rune) || isSpaceRune(lastRune(name))) return false;
  if (name == "." || name == "..") return false;
  for (size_t i = 0; i < name.size();) {
    const utf8::Decoded d = utf8::DecodeRune(name.substr(i));
    if (!isGraphicRune(d.rune)) return false;
    switch (d.rune) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '\\': case '|':
        return false;
      default:
        break;
    }
    i += d.size;
  }
  // Without a slash the name is one element: clean, local and not absolute
  // exactly when it is neither "." nor "..", checked above.
  return true;
}

Result<std::string> fsFileOps::path(std::string_view name) const {
  if (!validFileName(name)) return Error::New("invalid filename");
  return rootDir_ + "/" + std::string(name);
}

Result<std::vector<std::string>> fsFileOps::ListFiles() {
  DIR* d = ::opendir(rootDir_.c_str());
  if (!d) return rofs::NewPathError("open", rootDir_, rofs::FromErrno(errno));
  std::vector<std::string> names;
  Error err;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero before each call.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) err = rofs::NewPathError("readdirent", rootDir_, rofs::FromErrno(errno));
      break;
    }
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // An entry that cannot be examined, for example because it was just removed, is left out
    // without failing the listing.
    struct stat st;
    // lstat: a symbolic link is not a regular file here.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) names.emplace_back(n);
  }
  ::closedir(d);
  if (err) return err;
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::unique_ptr<OSFile>> fsFileOps::OpenReader(std::string_view name) {
  HV_ASSIGN_OR_RETURN(std::string p, path(name));
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rofs::NewPathError("open", p, rofs::FromErrno(errno));
  return std::make_unique<OSFile>(fd, p);
}

Result<std::pair<std::unique_ptr<OSFile>, std::string>> fsFileOps::OpenWriter(std::string_view name, int64_t offset,
                                                                               mode_t mode) {
  HV_ASSIGN_OR_RETURN(std::string p, path(name));
  HV_RETURN_IF_ERROR(mkdirAll(dirOf(p), 0700));
  // There is no O_TRUNC, because the bytes before the offset are kept for a resumed transfer. The
  // mode matters only when the file is created.
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return rofs::NewPathError("open", p, rofs::FromErrno(errno));
  // From here on f owns the descriptor, so the early returns below close it.
  auto f = std::make_unique<OSFile>(fd, p);
  struct stat st;
  if (::fstat(fd, &st) != 0) return rofs::NewPathError("stat", p, rofs::FromErrno(errno));
  // An offset equal to the size appends. A larger one would leave a hole, and a new file accepts
  // only 0.
  if (offset < 0 || offset > st.st_size) return Errorf("offset %d out of range", offset);
  if (::ftruncate(fd, offset) != 0) return rofs::NewPathError("truncate", p, rofs::FromErrno(errno));
  // ftruncate does not move the file position, which is still 0 after open.
  if (::lseek(fd, offset, SEEK_SET) < 0) return rofs::NewPathError("seek", p, rofs::FromErrno(errno));
  return std::make_pair(std::move(f), p);
}

Error fsFileOps::Remove(std::string_view name) {
  HV_ASSIGN_OR_RETURN(std::string p, path(name));
  if (::unlink(p.c_str()) != 0) return rofs::NewPathError("remove", p, rofs::FromErrno(errno));
  return Error();
}

Result<FileStat> fsFileOps::Stat(std::string_view name) {
  HV_ASSIGN_OR_RETURN(std::string p, path(name));
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return rofs::NewPathError("stat", p, rofs::FromErrno(errno));
  return FileStat{st.st_size, st.st_mode};
}

Result<uint64_t> fsFileOps::AvailableBytes() {
  struct statvfs vfs;
  if (::statvfs(rootDir_.c_str(), &vfs) != 0) return rofs::NewPathError("statfs", rootDir_, rofs::FromErrno(errno));
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

Result<std::string> fsFileOps::Rename(std::string_view oldPath, std::string_view newName) {
  if (newName.find('/') != std::string_view::npos) {
    return Errorf("invalid newName %q: must not be an absolute path or contain path separators", newName);
  }
  HV_ASSIGN_OR_RETURN(std::string dst, path(newName));
  const std::string dir = dirOf(dst);
  HV_RETURN_IF_ERROR(mkdirAll(dir, 0700));
  const std::string old(oldPath);
  struct stat st;
  if (::stat(old.c_str(), &st) != 0) return rofs::NewPathError("stat", old, rofs::FromErrno(errno));
  const int64_t oldSize = st.st_size;
  for (int attempt = 0; attempt < 10; attempt++) {
    int64_t dstSize = 0;
    {
      // rename(2) silently replaces an existing target, so the check and the move must not be
      // split. Hashing below runs without the lock.
      MutexLock l(renameMu());
      struct stat dst_st;
      if (::stat(dst.c_str(), &dst_st) != 0) {
        if (errno != ENOENT) return rofs::NewPathError("stat", dst, rofs::FromErrno(errno));
        if (::rename(old.c_str(), dst.c_str()) != 0) {
          return rofs::NewLinkError("rename", old, dst, rofs::FromErrno(errno));
        }
        return dst;
      }
      dstSize = dst_st.st_size;
    }
    // Files of different sizes cannot be equal, which saves reading both.
    if (dstSize == oldSize) {
      HV_ASSIGN_OR_RETURN(auto a, sha256File(old));
      HV_ASSIGN_OR_RETURN(auto b, sha256File(dst));
      if (a == b) {
        if (::unlink(old.c_str()) != 0) return rofs::NewPathError("remove", old, rofs::FromErrno(errno));
        return dst;
      }
    }
    const size_t slash = dst.find_last_of('/');
    // Ten names are tried in all: for "f.txt" that is the name itself and then "f (1).txt" to "f
    // (9).txt".
    dst = dir + "/" + nextFilename(std::string_view(dst).substr(slash + 1));
  }
  return Errorf("too many retries trying to rename %q to %q", oldPath, newName);
}

Result<std::shared_ptr<FileOps>> newFileOps(const std::string& rootDir) {
  if (rootDir.empty()) return Error::New("rootDir cannot be empty");
  if (Error err = mkdirAll(rootDir, 0700)) return Errorf("mkdir %q: %w", rootDir, err);
  return std::shared_ptr<FileOps>(std::make_shared<fsFileOps>(rootDir));
}

std::string nextFilename(std::string_view name) {
  // A leading dot belongs to the stem. Otherwise ".profile" would count as an extension and become
  // " (1).profile".
  const size_t skip = (!name.empty() && name[0] == '.') ? 1 : 0;
  const std::string_view probe = name.substr(skip);
  // The extension: the longest run of extension parts ending the probe.
  size_t extStart = probe.size();
  // For "archive.tar.gz" this takes ".gz", then ".tar", and stops for want of a dot. For
  // "v1.2.3.txt" it takes ".txt" and stops at ".3".
  for (;;) {
    const size_t dot = probe.substr(0, extStart).find_last_of('.');
    if (dot == std::string_view::npos) break;
    const std::string part(probe.substr(dot, extStart - dot));
    if (!std::regex_match(part, extPartRe())) break;
    extStart = dot;
  }
  const std::string ext(probe.substr(extStart));
  std::string stem(name.substr(0, skip + extStart));
  uint64_t num = 0;
  if (std::regex_search(stem, numberRe())) {
    const size_t open = stem.rfind(" (");
    if (open + 2 < stem.size() - 1) {
      const char* b = stem.data() + open + 2;
      const char* e = stem.data() + stem.size() - 1;
      uint64_t v = 0;
      auto [ptr, ec] = std::from_chars(b, e, v);
      // The digits must fill the whole span. "photo (9)" yields 9; "photo (2) final" stops at the
      // bracket, and a number too big for 64 bits fails, so both keep num at 0 and get a new "
      // (1)".
      if (ec == std::errc() && ptr == e) num = v;
    }
    if (num > 0) stem.resize(open);
  }
  return stem + " (" + std::to_string(num + 1) + ")" + ext;
}

Result<std::array<uint8_t, 32>> sha256File(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rofs::NewPathError("open", path, rofs::FromErrno(errno));
  OSFile f(fd, path);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // Fixed-size chunks keep memory use independent of the file size.
  std::array<uint8_t, 65536> buf;
  Error err;
  for (;;) {
    Result<size_t> n = f.Read(buf);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), *n);
  }
  std::array<uint8_t, 32> sum{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, sum.data(), &len);
  EVP_MD_CTX_free(ctx);
  if (err) return err;
  return sum;
}

}  // namespace halvern::corvdrop
