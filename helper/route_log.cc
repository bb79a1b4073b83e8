#include "helper/route_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace velmora::helper {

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
  const int fd = openat(dir, "route.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
  close(dir);
  if (fd < 0) return;
  struct stat st {};
  // One write per entry: appends of concurrent callers never mix lines.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    (void)!write(fd, line.data(), line.size());
  }
  close(fd);
}

}  // namespace velmora::helper
