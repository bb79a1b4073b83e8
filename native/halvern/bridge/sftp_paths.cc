// The remote files client's path and mode texts: pure functions of their
// input, shared with the desk side channels.
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "halvern/bridge/mesh_fs.h"
#include "platform/sftp/path.h"

namespace halvern::bridge {

namespace {

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "/X:" or "/X:/".
bool IsDriveRoot(std::string_view p) {
  return (p.size() == 3 || (p.size() == 4 && p[3] == '/')) && p[0] == '/' && IsASCIILetter(p[1]) && p[2] == ':';
}

}  // namespace

std::string NormalizeSFTPPath(std::string_view p) {
  std::string out(p);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  if (out.size() >= 2 && out[1] == ':' && IsASCIILetter(out[0])) out.insert(out.begin(), '/');
  return out;
}

std::string SFTPParent(std::string_view path) {
  if (IsDriveRoot(path)) return "";
  std::string parent = sftp::DirName(path);
  return parent == path ? "" : parent;
}

std::string SFTPModeString(uint32_t mode) {
  const uint32_t type = mode & S_IFMT;
  std::string out;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFLNK) out += 'L';
  if (type == S_IFBLK || type == S_IFCHR) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (type == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  // No type bits at all reads as a plain file, as a server without them sends.
  if (type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK && type != S_IFBLK && type != S_IFCHR &&
      type != S_IFIFO && type != S_IFSOCK) {
    out += '?';
  }
  if (out.empty()) out = "-";
  static constexpr char kRWX[] = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) out += (mode & (0400u >> i)) != 0 ? kRWX[i] : '-';
  return out;
}

}  // namespace halvern::bridge
