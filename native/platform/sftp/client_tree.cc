// The client's operations on whole trees, made of its single requests.
#include "base/sprintf.h"
#include "platform/sftp/client.h"
#include "platform/sftp/errors.h"
#include "platform/sftp/path.h"

namespace halvern::sftp {

Error Client::MkdirAll(const std::string& path) {
  auto st = Stat(path);
  if (st.ok()) return st->IsDir() ? Error() : Errorf("sftp: mkdir %q: not a folder", path);
  if (!IsNotExist(st.error())) return st.error();
  const std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") HV_RETURN_IF_ERROR(MkdirAll(parent));
  Error err = Mkdir(path);
  if (!err) return Error();
  // Made by someone else meanwhile.
  auto again = Stat(path);
  return again.ok() && again->IsDir() ? Error() : err;
}

Error Client::RemoveAll(const std::string& path) {
  auto st = Lstat(path);
  if (!st.ok()) return IsNotExist(st.error()) ? Error() : st.error();
  if (!st->IsDir()) return Remove(path);
  HV_ASSIGN_OR_RETURN(std::vector<NameEntry> entries, ReadDir(path));
  const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
  for (const NameEntry& e : entries) {
    // Each entry is looked at again with LSTAT inside RemoveAll, whatever
    // the listing's attributes say, so that a link is removed, never
    // followed.
    HV_RETURN_IF_ERROR(RemoveAll(prefix + e.name));
  }
  return RemoveDirectory(path);
}

}  // namespace halvern::sftp
