// The ceiling for a tunnel between two namespaces: two TUN devices with the
// kernel's segmentation offloads, one in each namespace, and a thread per
// direction copying every read, virtio-net header and all, straight into the
// other device. Large TCP packets cross whole, nothing is encrypted and no
// UDP is involved, so a tunnel can at best approach what this moves.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/sprintf.h"
#include "platform/nstest/nstest.h"

namespace halvern::bench {

// Opens the TUN device `name` in the namespace `ns`, with offloads unless
// told otherwise (then each read is one packet of at most the MTU); the
// descriptor stays tied to that namespace's device.
inline Result<int> OpenOffloadTun(const std::string& ns, const std::string& name, int mtu, bool offloads = true) {
  int fd = -1;
  Error err = nstest::InNamespace(ns, [&]() -> Error {
    int t = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (t < 0) return Errorf("open /dev/net/tun: %s", strerror(errno));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0);
    const unsigned flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (ioctl(t, TUNSETIFF, &ifr) < 0 || (offloads && ioctl(t, TUNSETOFFLOAD, flags) < 0)) {
      Error e = Errorf("TUN %s with offloads: %s", name, strerror(errno));
      close(t);
      return e;
    }
    int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq m{};
    std::strncpy(m.ifr_name, name.c_str(), IFNAMSIZ - 1);
    m.ifr_mtu = mtu;
    if (ctl < 0 || ioctl(ctl, SIOCSIFMTU, &m) < 0) {
      Error e = Errorf("MTU of %s: %s", name, strerror(errno));
      if (ctl >= 0) close(ctl);
      close(t);
      return e;
    }
    close(ctl);
    fd = t;
    return Error();
  });
  if (err) return err;
  return fd;
}

// Copies from `from` to `to` until `from` fails. A write the receiving
// kernel refuses drops that packet, as a wire would.
inline void CopyTun(int from, int to) {
  std::vector<uint8_t> buf(16 + 65535);
  for (;;) {
    ssize_t n = read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    (void)!write(to, buf.data(), size_t(n));
  }
}

// Creates the two devices and copies between them for the life of the
// process; an error when either cannot be created.
inline Error RunTunCopier(const std::string& ns_a, const std::string& if_a, const std::string& ns_b,
                          const std::string& if_b, int mtu) {
  auto a = OpenOffloadTun(ns_a, if_a, mtu);
  if (!a.ok()) return a.error();
  auto b = OpenOffloadTun(ns_b, if_b, mtu);
  if (!b.ok()) {
    close(*a);
    return b.error();
  }
  // Blocked in read() until the process ends, which takes the devices along.
  std::thread([fa = *a, fb = *b] { CopyTun(fa, fb); }).detach();
  std::thread([fa = *a, fb = *b] { CopyTun(fb, fa); }).detach();
  return Error();
}

// Two TUN devices without offloads, one in each namespace, and a thread per
// direction that copies each packet across or drops it with probability
// `loss`: the same kind of pump as a userspace stack's impaired link, for
// kernel TCP under the same loss. The threads end with the object.
class LossyTunPump {
 public:
  ~LossyTunPump() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  Error Start(const std::string& ns_a, const std::string& if_a, const std::string& ns_b, const std::string& if_b,
              int mtu, double loss) {
    auto a = OpenOffloadTun(ns_a, if_a, mtu, false);
    if (!a.ok()) return a.error();
    fds_[0] = *a;
    auto b = OpenOffloadTun(ns_b, if_b, mtu, false);
    if (!b.ok()) return b.error();
    fds_[1] = *b;
    for (int i = 0; i < 2; i++) {
      threads_.emplace_back([this, i, loss] { Copy(fds_[i], fds_[1 - i], loss, 7 + uint32_t(i)); });
    }
    return Error();
  }

 private:
  void Copy(int from, int to, double loss, uint32_t seed) {
    std::minstd_rand rng(seed);
    std::uniform_real_distribution<double> coin(0, 1);
    std::vector<uint8_t> buf(65535);
    while (!stop_) {
      pollfd p{from, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(from, buf.data(), buf.size());
      if (n <= 0 || coin(rng) < loss) continue;
      (void)!write(to, buf.data(), size_t(n));
    }
  }

  int fds_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace halvern::bench
