// The store of last resort: one file per key. Written to a temporary file
// of mode 0600 in the same directory and renamed over the old one, so a
// reader sees the old secret or the new one, never part of one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "host/runner/secret_store.h"

namespace velmora::runner {
namespace {

namespace fs = std::filesystem;
using halvern::Error;

Error Errno(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(fs::path dir) : dir_(std::move(dir)) {}

  halvern::Result<std::optional<std::string>> Read(const std::string& key) override {
    if (!ValidSecretKey(key)) return BadKey();
    const int fd = ::open((dir_ / key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<std::string>();
      return Errno("read secret " + key);
    }
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error e = Errno("read secret " + key);
        ::close(fd);
        return e;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
  }

  Error Write(const std::string& key, const std::string& secret) override {
    if (!ValidSecretKey(key)) return BadKey();
    if (Error e = PrepareDir()) return e;
    std::string tmp = (dir_ / ("." + key + ".XXXXXX")).string();
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return Errno("write secret " + key);
    Error err;
    for (size_t off = 0; !err && off < secret.size();) {
      const ssize_t n = ::write(fd, secret.data() + off, secret.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = Errno("write secret " + key);
      else off += static_cast<size_t>(n);
    }
    if (!err && ::fsync(fd) != 0) err = Errno("write secret " + key);
    if (::close(fd) != 0 && !err) err = Errno("write secret " + key);
    if (!err && ::rename(tmp.c_str(), (dir_ / key).c_str()) != 0) err = Errno("write secret " + key);
    if (err) ::unlink(tmp.c_str());
    return err;
  }

  Error Remove(const std::string& key) override {
    if (!ValidSecretKey(key)) return BadKey();
    if (::unlink((dir_ / key).c_str()) != 0 && errno != ENOENT) return Errno("remove secret " + key);
    return {};
  }

 private:
  static Error BadKey() { return Error::New("invalid secret key"); }

  // Only this user may list or open the secrets.
  Error PrepareDir() {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return Error::New("secrets directory: " + ec.message());
    struct stat st {};
    if (::lstat(dir_.c_str(), &st) != 0) return Errno("secrets directory");
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      return Error::New("secrets directory: not a directory of this user");
    }
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir_.c_str(), 0700) != 0) return Errno("secrets directory");
    return {};
  }

  const fs::path dir_;
};

}  // namespace

bool ValidSecretKey(std::string_view key) {
  if (key.empty() || key.size() > 128 || key.front() == '.') return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::unique_ptr<SecretStore> NewFileSecretStore(fs::path dir) {
  return std::make_unique<FileSecretStore>(std::move(dir));
}

}  // namespace velmora::runner
