/*
 * Turns the URI a drop target supplies into a folder and a file name, then writes the file there
 * under a temporary name. ParseXdsUri does the checking and splitting; PartFileSink::Open takes
 * that split and holds the folder open, so creating, renaming and removing go through the same
 * descriptor even if the folder's path changes meanwhile. Data arrives through add, and addError
 * marks the export as failed. Only close gives the file its final name, and a sink destroyed
 * before close removes what it wrote.
 */
#include "app/ui/files/xds_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "base/percent.h"

namespace velmora::files {
namespace {

// Reads errno, so it must run before another system call can overwrite it.
halvern::Error Errno(const std::string& what) {
  return halvern::Error::New(what + ": " + std::strerror(errno));
}

}  // namespace

std::optional<XdsTarget> ParseXdsUri(std::string_view uri, std::string_view thisHost) {
  constexpr std::string_view kScheme = "file://";
  // Targets may end the property with a NUL or a line break.
  while (!uri.empty() && (uri.back() == '\0' || uri.back() == '\n' || uri.back() == '\r')) uri.remove_suffix(1);
  if (!uri.starts_with(kScheme)) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  const size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost" && (thisHost.empty() || host != thisHost)) return std::nullopt;
  std::string_view rest = uri.substr(slash);
  // Checked before decoding, so an escaped "%3F" can still put a question mark in a name.
  if (const size_t query = rest.find_first_of("?#"); query != std::string_view::npos) return std::nullopt;
  halvern::Result<std::string> path = halvern::PercentDecode(rest);
  // A NUL would cut the name short at the file system.
  if (!path.ok() || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) return std::nullopt;
  // The split comes after decoding, so an escaped slash separates folders too and the name cannot
  // contain one.
  const size_t cut = path->rfind('/');
  XdsTarget t;
  t.name = path->substr(cut + 1);
  t.folder = cut == 0 ? "/" : path->substr(0, cut);
  if (t.name.empty() || t.name == "." || t.name == "..") return std::nullopt;
  return t;
}

halvern::Result<std::unique_ptr<PartFileSink>> PartFileSink::Open(const XdsTarget& target) {
  const int dir = ::open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Errno("opening " + target.folder);
  const std::string part = target.name + ".part";
  const int file = ::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (file < 0) {
    // The error is built before the folder is closed, as that call may change errno.
    halvern::Error err = Errno("creating " + part);
    ::close(dir);
    return err;
  }
  // From here the sink owns both descriptors.
  return std::unique_ptr<PartFileSink>(new PartFileSink(dir, file, target.name));
}

PartFileSink::~PartFileSink() {
  // Never closed: nothing half-written stays.
  if (file_ >= 0) Discard();
  if (dir_ >= 0) ::close(dir_);
}

halvern::Error PartFileSink::add(const char* data, size_t size) {
  if (file_ < 0) return halvern::Error::New("the file is closed");
  while (size > 0) {
    // A write may take fewer bytes than asked for, so the loop goes on from where it stopped.
    const ssize_t n = ::write(file_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return Errno("writing " + name_ + ".part");
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

halvern::Error PartFileSink::addError(const std::string&) {
  failed_ = true;
  return {};
}

// Needs an open file_; setting it to -1 keeps the destructor from discarding again.
void PartFileSink::Discard() {
  ::close(file_);
  file_ = -1;
  ::unlinkat(dir_, (name_ + ".part").c_str(), 0);
}

halvern::Error PartFileSink::close() {
  if (file_ < 0) return {};
  if (failed_) {
    Discard();
    return {};
  }
  const int rc = ::close(file_);
  file_ = -1;
  const std::string part = name_ + ".part";
  // The rename waits for a successful close, which can still report a write error.
  if (rc != 0 || ::renameat(dir_, part.c_str(), dir_, name_.c_str()) != 0) {
    halvern::Error err = Errno("finishing " + name_);
    ::unlinkat(dir_, part.c_str(), 0);
    return err;
  }
  return {};
}

}  // namespace velmora::files
