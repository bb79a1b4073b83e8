// File: platform/rtp/rtp_interop_test_util.h
//
// What the interop tests of RTP streams share: running the ffmpeg and
// GStreamer tools, a receiver in the background that is stopped with
// SIGINT (both tools then flush what they decoded), loopback UDP sockets,
// and clips encoded at test time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtp/annexb.h"
#include "platform/rtp/wire.h"

namespace halvern::rtptest {

inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline bool HaveTools(const std::string& names) {
  return Shell("for t in " + names + "; do command -v $t >/dev/null || echo $t; done").empty();
}

inline bool HaveEncoder(const std::string& name) {
  return Shell("ffmpeg -hide_banner -encoders 2>/dev/null | grep -w " + name).find(name) != std::string::npos;
}

inline std::string TempDir() {
  char tmpl[] = "/tmp/rtp-interop-XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

inline rtp::Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return rtp::Bytes(std::istreambuf_iterator<char>(f), {});
}

inline off_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A shell command run in its own process group.
class Background {
 public:
  explicit Background(const std::string& cmd) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // SIGINT, then waits up to `limit`; the exit status, or -1 on time-out.
  int Interrupt(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return exit_;
    kill(pid_, SIGINT);
    return Wait(limit);
  }
  // Waits up to `limit` for the exit; the exit status, or -1 on time-out.
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return exit_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int exit_ = -1;
};

// Whether some socket is bound to UDP `port` (read from /proc/net/udp).
inline bool UDPPortBound(uint16_t port) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X ", port);
  while (std::getline(f, line)) {
    const size_t local = line.find(':', line.find(':') + 1);  // after "sl:"
    if (local != std::string::npos && line.compare(local, 6, want) == 0) return true;
  }
  return false;
}

inline bool WaitUDPPortBound(uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (UDPPortBound(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A loopback UDP socket on a free port, with a large receive buffer.
struct UDPSocket {
  int fd = -1;
  uint16_t port = 0;
  UDPSocket() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    int buf = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UDPSocket() { close(fd); }
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  bool SendTo(uint16_t to, rtp::ByteView b) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    return sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(b.size());
  }
};

// A port nobody holds right now (for a receiver the test starts).
inline uint16_t FreeUDPPort() {
  UDPSocket s;
  return s.port;
}

// A 2-second 720p clip at 30 frames/s with access unit delimiters, as a raw
// Annex B file; codec "libx264" or "libx265".
inline std::string EncodeClip(const std::string& dir, const std::string& codec) {
  const bool hevc = codec == "libx265";
  const std::string path = dir + (hevc ? "/clip.h265" : "/clip.h264");
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -t 2 -c:v " + codec +
                          " -preset ultrafast -g 30 -bf 0 " +
                          (hevc ? "-x265-params log-level=error -bsf:v hevc_metadata=aud=insert -f hevc "
                                : "-bsf:v h264_metadata=aud=insert -f h264 ") +
                          path + " 2>&1";
  const std::string out = Shell(cmd);
  return FileSize(path) > 0 ? path : "";
}

// Splits an Annex B stream into access units at its delimiters.
inline std::vector<rtp::Bytes> AccessUnits(rtp::ByteView stream, bool hevc) {
  std::vector<rtp::Bytes> aus;
  for (rtp::ByteView nal : rtp::SplitAnnexB(stream)) {
    const int type = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    if (type == (hevc ? 35 : 9) || aus.empty()) aus.emplace_back();
    rtp::AppendAnnexB(aus.back(), nal);
  }
  return aus;
}

inline std::string SDP(uint16_t port, bool hevc) {
  std::ostringstream s;
  s << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=desk\nc=IN IP4 127.0.0.1\nt=0 0\n"
    << "m=video " << port << " RTP/AVP " << (hevc ? 97 : 96) << "\n"
    << (hevc ? "a=rtpmap:97 H265/90000\n" : "a=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n");
  return s.str();
}

// Counts the pictures a decoder gives back as GRAY8 planes of w x h.
inline long Pictures(const std::string& raw, int w, int h) {
  const off_t n = FileSize(raw);
  return n < 0 ? -1 : long(n / (off_t(w) * h));
}

}  // namespace halvern::rtptest
