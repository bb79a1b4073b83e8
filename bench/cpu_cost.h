// CPU cost of moving data through a tunnel: the CPU time its processes
// spend (user and system, so the kernel's work inside their system calls
// counts), and, as the reference, the CPU time of the cipher alone.
#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/wireguard/crypto.h"

namespace halvern::bench {

// CPU seconds a process (all its threads) has used, in its own code and in
// the kernel's (its system calls, and the interrupts charged to it).
struct CpuSeconds {
  double user = 0, system = 0;
  double Total() const { return user + system; }
  CpuSeconds& operator+=(const CpuSeconds& o) {
    user += o.user;
    system += o.system;
    return *this;
  }
  CpuSeconds operator-(const CpuSeconds& o) const { return {user - o.user, system - o.system}; }
};

inline Result<CpuSeconds> ProcessCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields are counted after its ')'.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return Errorf("no CPU figures for process %d", pid);
  const char* p = stat.c_str() + at + 1;
  char* end = nullptr;
  // utime and stime are the 12th and 13th fields after the name.
  for (int field = 1; field <= 11; field++) {
    while (*p == ' ') p++;
    while (*p != ' ' && *p != '\0') p++;
  }
  const unsigned long long utime = std::strtoull(p, &end, 10);
  const unsigned long long stime = std::strtoull(end, &end, 10);
  if (end == p) return Errorf("no CPU figures for process %d", pid);
  const double tick = double(sysconf(_SC_CLK_TCK));
  return CpuSeconds{double(utime) / tick, double(stime) / tick};
}

// CPU seconds of all of `pids` together.
inline Result<CpuSeconds> ProcessesCpuSeconds(const std::vector<pid_t>& pids) {
  CpuSeconds sum;
  for (pid_t pid : pids) {
    auto s = ProcessCpuSeconds(pid);
    if (!s.ok()) return s.error();
    sum += *s;
  }
  return sum;
}

// CPU milliseconds one thread spends sealing and opening packets of
// `packet_size` bytes (the padded plaintext the device seals) with the
// device's own cipher calls, per GB of the `payload_size` bytes each
// carries for the application: the cipher's share of a tunnel's cost per
// GB moved. The least of several short rounds, so that a busy machine's
// interference in one of them does not move the reference. NaN when a
// packet fails to open.
inline double CipherCpuPerGbMs(size_t packet_size, size_t payload_size) {
  constexpr int kRounds = 5;
  constexpr size_t kPackets = 40000;  // per round
  std::vector<uint8_t> buf(packet_size + wireguard::kAeadTagSize, 0x5a);
  uint8_t key[32];
  wireguard::RandomBytes(key);
  double best_ms = INFINITY;
  uint64_t nonce = 0;
  for (int round = 0; round < kRounds; round++) {
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (size_t i = 0; i < kPackets; i++, nonce++) {
      wireguard::AeadSeal(buf.data(), key, nonce, wireguard::Bytes(buf.data(), packet_size), {});
      if (!wireguard::AeadOpen(buf.data(), key, nonce, buf, {})) return std::nan("");
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    best_ms = std::min(best_ms, double(end.tv_sec - start.tv_sec) * 1e3 + double(end.tv_nsec - start.tv_nsec) / 1e6);
  }
  return best_ms / (double(kPackets * payload_size) / 1e9);
}

}  // namespace halvern::bench
