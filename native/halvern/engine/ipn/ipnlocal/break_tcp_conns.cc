/*
 * Development builds find TCP sockets by trying every descriptor number below the limit and close
 * those that answer a TCP-only query. Other builds compile just the refusal.
 */
#include "ipn/ipnlocal/break_tcp_conns.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sprintf.h"
#include "types/logger/logger.h"

namespace halvern::ipnlocal {

namespace {
// Only a TCP socket answers this option.
constexpr int kTCPInfoLevel = IPPROTO_TCP;
constexpr int kTCPInfoOption = TCP_INFO;
constexpr int kMaxProbedFD = 1000;
}  // namespace

Error breakTCPConns() {
#ifdef HALVERN_DEVELOPMENT
  const logger::Logf logf = logger::FromLines(logger::StdLog);
  bool found = false;
  for (int fd = 0; fd < kMaxProbedFD; fd++) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    // A failure is the ordinary case: an unused number, a file or a UDP socket cannot answer, so
    // it is skipped.
    if (getsockopt(fd, kTCPInfoLevel, kTCPInfoOption, &info, &len) != 0) continue;
    found = true;
    const int rc = close(fd);
    // errno is read straight after close, before the logging call could overwrite it.
    const std::string closeErr = rc == 0 ? "<nil>" : std::string(std::strerror(errno));
    logf("debug: closed TCP fd %v: %v", fd, closeErr);
  }
  if (!found) logf("debug: no TCP connections found");
  return Error();
#else
  return Errorf("breakTCPConns is not available in this build");
#endif
}

}  // namespace halvern::ipnlocal
