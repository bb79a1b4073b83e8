// File: platform/sftp/listing.h
//
// What the server tells about a file: its attributes from stat(2), and the
// `ls -l` line of a READDIR entry.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <map>
#include <string>

#include "platform/sftp/wire.h"

namespace halvern::sftp {

Attrs AttrsFromStat(const struct stat& st);

// "drwxr-xr-x" and the rest of the ls -l mode column.
std::string ModeString(mode_t mode);

// Forms `ls -l` lines, remembering user and group names it looked up.
class LongNamer {
 public:
  // `now` decides between the time of day (within six months) and the year.
  std::string Line(const std::string& name, const struct stat& st, time_t now);

 private:
  const std::string& UserName(uid_t uid);
  const std::string& GroupName(gid_t gid);

  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

}  // namespace halvern::sftp
