#include "helper/net/state_dir_chown.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "helper/net/service_error.h"

namespace velmora::helper::net {
namespace {

// Deeper trees are left as they are: each level holds a descriptor.
constexpr int kMaxDepth = 64;

struct Walk {
  uid_t uid;
  gid_t gid;
  const LogFn& log;

  // Changes the entry name of the open directory dir, then what is below it.
  void Item(int dir, const std::string& name, const std::string& path, int depth) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
      log("chown(" + path + ") skipped: " + std::to_string(st.st_nlink) + " hard links");
      return;
    }
    if (::fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
      log("chown(" + path + ") failed: " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return;
    if (depth >= kMaxDepth) {
      log("chown(" + path + ") not descended: deeper than " + std::to_string(kMaxDepth));
      return;
    }
    // O_NOFOLLOW: a directory swapped for a link since the fstatat fails here.
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      log("chown(" + path + ") not descended: " + std::strerror(errno));
      return;
    }
    DIR* d = ::fdopendir(sub);
    if (d == nullptr) {
      ::close(sub);
      return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    for (const std::string& n : names) Item(::dirfd(d), n, path + "/" + n, depth + 1);
    ::closedir(d);
  }
};

// The directory holding the last component of an absolute canonical path,
// opened component by component without following a link; -1 when any
// component is missing or is a link now.
int OpenParent(const std::string& resolved) {
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const std::filesystem::path p(resolved);
  std::vector<std::string> parts;
  for (const auto& c : p.relative_path()) parts.push_back(c.string());
  for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  return dir;
}

}  // namespace

std::optional<Account> SystemAccount(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return Account{pw.pw_dir, pw.pw_gid};
}

std::string Resolved(const std::string& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool InsideArea(const std::string& resolved, const std::string& area) {
  return resolved == area || (resolved.size() > area.size() && resolved.compare(0, area.size(), area) == 0 &&
                              resolved[area.size()] == '/');
}

std::optional<HelperError> ChownStateDir(const std::string& state_dir, int64_t uid, const AccountLookup& accounts,
                                         const LogFn& log) {
  if (uid < 1 || uid > INT32_MAX) return ServiceError(-1, "chownStateDir refused invalid uid " + std::to_string(uid));
  std::optional<Account> account = accounts(static_cast<uid_t>(uid));
  if (!account) return ServiceError(-1, "chownStateDir refused invalid uid " + std::to_string(uid));
  const std::string resolved = Resolved(state_dir);
  // Only the home directory (the administrator's) is resolved: the user
  // could point a link below it anywhere, so the area is those names as
  // they stand, and a path through such a link resolves outside it.
  const std::string area = Resolved(account->home) + "/.local/share/velmora";
  if (state_dir.empty() || state_dir[0] != '/' || account->home.empty() || !InsideArea(resolved, area)) {
    return ServiceError(-2, "chownStateDir refused path outside velmora data area: " + state_dir);
  }
  const int parent = OpenParent(resolved);
  if (parent < 0) return std::nullopt;  // nothing there (any more) to change
  Walk{static_cast<uid_t>(uid), account->gid, log}.Item(parent, std::filesystem::path(resolved).filename().string(),
                                                       resolved, 0);
  ::close(parent);
  return std::nullopt;
}

}  // namespace velmora::helper::net
