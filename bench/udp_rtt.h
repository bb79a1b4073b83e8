// Round-trip times of small UDP datagrams between two namespaces: an echo
// in one, a pinger in the other. Used instead of ping, whose kernel echo
// replies this machine stops sending for minutes after heavy TUN traffic.
#pragma once

#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/sprintf.h"
#include "iperf.h"
#include "platform/nstest/nstest.h"

namespace halvern::bench {

// Sends every datagram arriving at `port` in namespace `ns` (any address)
// back where it came from, until this goes away.
class UdpEcho {
 public:
  static Result<std::unique_ptr<UdpEcho>> Start(const std::string& ns, int port) {
    int fd = -1;
    Error err = nstest::InNamespace(ns, [&]() -> Error {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return Errorf("socket: %s", strerror(errno));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(uint16_t(port));
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return Errorf("bind: %s", strerror(errno));
      return Error();
    });
    if (err) {
      if (fd >= 0) close(fd);
      return err;
    }
    return std::unique_ptr<UdpEcho>(new UdpEcho(fd));
  }
  ~UdpEcho() {
    // Wakes the blocked recvfrom even on an unconnected socket.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

 private:
  explicit UdpEcho(int fd) : fd_(fd), thread_([this] { Serve(); }) {}
  void Serve() {
    char buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_;
  std::thread thread_;
};

// From namespace `ns`, `samples` rounds of one 32-byte datagram to each
// IPv4 address in `targets` (an echo at `port`), the targets taken in turn
// within a round so a slow spell touches them alike. Rounds are a few
// milliseconds apart, so each finds the path idle. The first rounds are a
// warm-up and not counted. Returns each target's median in milliseconds; an
// error when a target answers fewer than half the rounds.
inline Result<std::vector<double>> MedianRttsMs(const std::string& ns, const std::vector<std::string>& targets,
                                                int port, int samples) {
  constexpr int kWarmUp = 10;
  std::vector<std::vector<double>> rtts(targets.size());
  Error err = nstest::InNamespace(ns, [&]() -> Error {
    std::vector<int> fds;
    struct CloseAll {
      std::vector<int>& fds;
      ~CloseAll() {
        for (int fd : fds) close(fd);
      }
    } close_all{fds};
    for (const std::string& t : targets) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return Errorf("socket: %s", strerror(errno));
      fds.push_back(fd);
      timeval tv{0, 500 * 1000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(uint16_t(port));
      if (inet_pton(AF_INET, t.c_str(), &sa.sin_addr) != 1) return Errorf("bad address %q", t);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return Errorf("connect %s: %s", t, strerror(errno));
    }
    for (uint32_t round = 0; round < uint32_t(kWarmUp + samples); round++) {
      for (size_t i = 0; i < fds.size(); i++) {
        char msg[32] = {};
        std::memcpy(msg, &round, sizeof round);
        auto start = std::chrono::steady_clock::now();
        if (send(fds[i], msg, sizeof msg, 0) < 0) continue;
        char reply[64];
        ssize_t n;
        // A late answer to an earlier round is not this round's.
        while ((n = recv(fds[i], reply, sizeof reply, 0)) >= 0 &&
               (size_t(n) != sizeof msg || std::memcmp(reply, msg, sizeof msg) != 0)) {
        }
        if (n < 0 || round < kWarmUp) continue;
        rtts[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return Error();
  });
  if (err) return err;
  std::vector<double> medians;
  for (size_t i = 0; i < targets.size(); i++) {
    if (rtts[i].size() < size_t(samples) / 2) {
      return Errorf("%s answered %d of %d round trips", targets[i], rtts[i].size(), samples);
    }
    medians.push_back(Median(rtts[i]));
  }
  return medians;
}

}  // namespace halvern::bench
