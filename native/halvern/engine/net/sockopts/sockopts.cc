/*
 * Sets UDP socket options with direct setsockopt and getsockopt calls and keeps no state between
 * them. A failed call comes back as an error made from errno and the option's name, except for one
 * permission failure that leads to a second attempt. The do-not-fragment pair chooses its option
 * by family: AF_INET6 takes the IPv6 one, and every other value takes the IPv4 path.
 */
#include "net/sockopts/sockopts.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/netio/fd.h"

namespace halvern::sockopts {

Result<BufferSizeSet> SetBufferSize(int fd, BufferDirection dir, int bytes) {
  bool write = dir == BufferDirection::kWrite;
  if (setsockopt(fd, SOL_SOCKET, write ? SO_SNDBUFFORCE : SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) {
    return BufferSizeSet::kForced;
  }
  // The FORCE options need CAP_NET_ADMIN, so EPERM alone leads on to the plain option; a bad
  // descriptor, for instance, is reported here.
  if (errno != EPERM) return netio::ErrnoError(write ? "setsockopt SO_SNDBUFFORCE" : "setsockopt SO_RCVBUFFORCE", errno);
  if (setsockopt(fd, SOL_SOCKET, write ? SO_SNDBUF : SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return netio::ErrnoError(write ? "setsockopt SO_SNDBUF" : "setsockopt SO_RCVBUF", errno);
  }
  return BufferSizeSet::kCapped;
}

Error SetDontFragment(int fd, int family, bool on) {
  if (family == AF_INET6) {
    int v = on ? 1 : 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &v, sizeof v) != 0) {
      return netio::ErrnoError("setsockopt IPV6_DONTFRAG", errno);
    }
    return Error();
  }
  // Linux has no IP_DONTFRAG: "do" path-MTU discovery sets DF and refuses
  // oversized sends; "dont" clears DF and lets the kernel fragment.
  int v = on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  if (setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v) != 0) {
    return netio::ErrnoError("setsockopt IP_MTU_DISCOVER", errno);
  }
  return Error();
}

Result<bool> GetDontFragment(int fd, int family) {
  int v = 0;
  socklen_t len = sizeof v;
  if (family == AF_INET6) {
    if (getsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &v, &len) != 0) {
      return netio::ErrnoError("getsockopt IPV6_DONTFRAG", errno);
    }
    return v == 1;
  }
  if (getsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len) != 0) {
    return netio::ErrnoError("getsockopt IP_MTU_DISCOVER", errno);
  }
  // Linux has more discovery modes than the two the setter writes; all but "do" read as off.
  return v == IP_PMTUDISC_DO;
}

}  // namespace halvern::sockopts
