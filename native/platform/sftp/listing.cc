#include "platform/sftp/listing.h"

#include <grp.h>
#include <pwd.h>

#include <vector>

#include "base/sprintf.h"

namespace halvern::sftp {
namespace {

constexpr time_t kSixMonths = 365 * 24 * 3600 / 2;

char TypeLetter(mode_t mode) {
  if (S_ISDIR(mode)) return 'd';
  if (S_ISLNK(mode)) return 'l';
  if (S_ISCHR(mode)) return 'c';
  if (S_ISBLK(mode)) return 'b';
  if (S_ISFIFO(mode)) return 'p';
  if (S_ISSOCK(mode)) return 's';
  return '-';
}

}  // namespace

Attrs AttrsFromStat(const struct stat& st) {
  Attrs a;
  a.flags = kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime;
  a.size = static_cast<uint64_t>(st.st_size);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.permissions = st.st_mode;
  a.atime = static_cast<uint32_t>(st.st_atime);
  a.mtime = static_cast<uint32_t>(st.st_mtime);
  return a;
}

std::string ModeString(mode_t mode) {
  std::string s(10, '-');
  s[0] = TypeLetter(mode);
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) {
    if (mode & (0400 >> i)) s[1 + i] = rwx[i];
  }
  // Set-id and sticky bits take the execute column, upper case without x.
  const auto special = [&](int col, mode_t bit, char with_x, char without_x) {
    if (mode & bit) s[col] = s[col] == '-' ? without_x : with_x;
  };
  special(3, S_ISUID, 's', 'S');
  special(6, S_ISGID, 's', 'S');
  special(9, S_ISVTX, 't', 'T');
  return s;
}

std::string LongNamer::Line(const std::string& name, const struct stat& st, time_t now) {
  tm t{};
  localtime_r(&st.st_mtime, &t);
  const bool recent = st.st_mtime <= now && now - st.st_mtime < kSixMonths;
  char when[32];
  strftime(when, sizeof(when), recent ? "%b %e %H:%M" : "%b %e  %Y", &t);
  return Sprintf("%s %3d %-8s %-8s %8d %s %s", ModeString(st.st_mode), static_cast<uint64_t>(st.st_nlink),
                 UserName(st.st_uid), GroupName(st.st_gid), static_cast<uint64_t>(st.st_size), std::string(when), name);
}

const std::string& LongNamer::UserName(uid_t uid) {
  auto it = users_.find(uid);
  if (it != users_.end()) return it->second;
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  std::string n = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr
                      ? std::string(found->pw_name)
                      : std::to_string(uid);
  return users_.emplace(uid, std::move(n)).first->second;
}

const std::string& LongNamer::GroupName(gid_t gid) {
  auto it = groups_.find(gid);
  if (it != groups_.end()) return it->second;
  std::vector<char> buf(4096);
  group gr{};
  group* found = nullptr;
  std::string n = getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr
                      ? std::string(found->gr_name)
                      : std::to_string(gid);
  return groups_.emplace(gid, std::move(n)).first->second;
}

}  // namespace halvern::sftp
