#include "helper/route_log.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace velmora::helper {
namespace {

constexpr const char* kName = "route.log";
constexpr const char* kOlder = "route.log.1";

// The log in dir, opened for appending: a regular file of one name only.
int OpenLog(int dir, struct stat* st) {
  const int fd = openat(dir, kName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_nlink != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void RouteLog::Append(std::string_view message) const {
  const int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().Sub(halvern::Time::Unix(0, 0))).count();
  const time_t t = static_cast<time_t>(secs);
  tm utc{};
  gmtime_r(&t, &utc);
  char stamp[40];
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S +0000 ", &utc);
  std::string line = stamp;
  line.append(message);
  line += "\n";

  const int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  halvern::MutexLock l(mu_);
  struct stat st {};
  int fd = OpenLog(dir, &st);
  if (fd >= 0 && st.st_size > 0 && st.st_size + static_cast<off_t>(line.size()) > cap_) {
    close(fd);
    // A rename moves the name, never what a planted link points at.
    fd = renameat(dir, kName, dir, kOlder) == 0 ? OpenLog(dir, &st) : -1;
  }
  close(dir);
  if (fd < 0) return;
  // One write per entry: appends of concurrent callers never mix lines.
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

}  // namespace velmora::helper
