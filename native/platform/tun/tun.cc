/*
 * Creates and configures Linux TUN devices through ioctls. OpenNativeTUN attaches a descriptor to
 * a new interface, then sets the MTU and brings the link up by name, through a separate socket.
 * Every failure after the open closes the descriptor.
 */
#include "platform/tun/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sprintf.h"

namespace halvern::tun {
namespace {

Error ErrnoError(int e) { return Error::New(std::strerror(e)); }

// Runs one interface ioctl on a short-lived AF_INET socket; what names the
// request in the error.
Error InterfaceIoctl(unsigned long request, const char* what, struct ifreq* ifr) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Errorf("AF_INET socket: %w", ErrnoError(errno));
  Error err;
  // The error is built before the close, which could overwrite errno.
  if (::ioctl(s, request, ifr) < 0) err = Errorf("%s on %s: %w", what, ifr->ifr_name, ErrnoError(errno));
  ::close(s);
  return err;
}

struct ifreq Named(const std::string& name) {
  struct ifreq ifr {};
  // Copies at most 15 bytes into the zeroed field, so the name stays terminated; a longer one is
  // cut.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ifr;
}

Error LinkUp(const std::string& name) {
  struct ifreq ifr = Named(name);
  // Reads the current flags first, since the set request replaces them and would otherwise clear
  // the others.
  if (Error err = InterfaceIoctl(SIOCGIFFLAGS, "SIOCGIFFLAGS", &ifr)) return err;
  ifr.ifr_flags |= IFF_UP;
  return InterfaceIoctl(SIOCSIFFLAGS, "SIOCSIFFLAGS", &ifr);
}

}  // namespace

Error SetMTU(const std::string& name, int mtu) {
  struct ifreq ifr = Named(name);
  ifr.ifr_mtu = mtu;
  return InterfaceIoctl(SIOCSIFMTU, "SIOCSIFMTU", &ifr);
}

Result<std::string> InterfaceName(int fd) {
  struct ifreq ifr {};
  if (::ioctl(fd, TUNGETIFF, &ifr) < 0) return ErrnoError(errno);
  return std::string(ifr.ifr_name);
}

Result<int> OpenNativeTUN(int32_t mtu) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Errorf("open /dev/net/tun: %w", ErrnoError(errno));
  const auto fail = [fd](Error err) {
    ::close(fd);
    return err;
  };
  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, kNamePattern, IFNAMSIZ - 1);
  // The kernel writes the name it chose back into ifr, for example velmora0 for the pattern
  // velmora%d; the steps below rely on that.
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) return fail(Errorf("TUNSETIFF: %w", ErrnoError(errno)));
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return fail(Errorf("set nonblock: %w", ErrnoError(errno)));
  if (mtu > 0) {
    if (Error err = SetMTU(ifr.ifr_name, mtu)) return fail(Errorf("set MTU: %w", err));
  }
  if (Error err = LinkUp(ifr.ifr_name)) return fail(Errorf("link up: %w", err));
  return fd;
}

}  // namespace halvern::tun
