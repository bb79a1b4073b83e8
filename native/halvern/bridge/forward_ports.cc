/*
 * Derives a repeatable loopback port from a forward target, keeps the target-to-port map on disk
 * as JSON, and logs dial errors. A map write is queued on a worker, which fills a temporary file
 * and renames it over the old one. Reads parse the file directly and don't wait for the queue, so
 * a caller that must see its own write flushes first. Disk errors are not reported to the caller.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "halvern/bridge/forward.h"
#include "runtime/callback_pool.h"
#include "runtime/chan.h"

namespace halvern::bridge {
namespace {

CallbackPool& portsWriter() {
  static CallbackPool& pool = CallbackPool::ForProcess({.name = "fwd-ports-write", .max_workers = 1});
  return pool;
}

constexpr off_t kDialLogMax = 2 << 20;
constexpr off_t kDialLogKeep = 1 << 20;

}  // namespace

int HashedPort(std::string_view target) {
  uint32_t h = 2166136261u;
  for (unsigned char c : target) {
    h ^= c;
    h *= 16777619u;
  }
  // The remainder is 0 to 2994, so the port stays within 13389 to 16383. An empty target keeps the
  // starting value 2166136261, whose remainder is 2511, giving port 15900.
  return kFixedPortFirst + static_cast<int>(h % kFixedPortCount);
}

std::string JoinTarget(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

bool IsLoopbackPortFree(int port) {
  if (port < 1 || port > 65535) return false;
  Result<std::shared_ptr<LocalListener>> ln =
      LocalListener::Listen(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(port)));
  if (!ln.ok()) return false;
  (void)(*ln)->Close();
  // The probe is closed again and nothing is reserved, so the answer holds only for this moment.
  return true;
}

std::string EncodeForwardPorts(const PortMap& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) j[k] = v;  // std::map iterates sorted
  // The replace handler puts a substitute character for invalid UTF-8 in a key, where the default
  // would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<PortMap> ParseForwardPorts(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  PortMap m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it->is_number_integer()) return std::nullopt;
    const int64_t v = it->get<int64_t>();
    // One bad value rejects the whole map. An unsigned number too large for int64_t turns negative
    // in the conversion and fails here too.
    if (v < 1 || v > 65535) return std::nullopt;
    m[it.key()] = static_cast<int>(v);
  }
  return m;
}

void WriteForwardPortsAsync(std::string dir, PortMap m) {
  portsWriter().Submit([dir = std::move(dir), m = std::move(m)] {
    const std::string path = dir + "/forward_ports.json";
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    const std::string data = EncodeForwardPorts(m);
    const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    // The rename swaps the file in one step, so a reader never meets a half-written map. If a step
    // fails, the temporary file is removed and the old map stays.
    if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
  });
}

void FlushForwardPortsWrites() {
  DoneChan done(0);
  portsWriter().Submit([done] { done.Close(); });
  done.Recv();
}

std::optional<PortMap> ReadForwardPorts(const std::string& dir) {
  std::ifstream f(dir + "/forward_ports.json", std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ParseForwardPorts(ss.str());
}

void AppendDialError(const std::string& dir, Time now, std::string_view line) {
  if (dir.empty()) return;
  const std::string path = dir + "/dial-errors.log";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kDialLogMax) {
    // Keep the tail: read it, then rewrite the file from the start.
    std::string tail(static_cast<size_t>(kDialLogKeep), '\0');
    // At a size of 3 MiB the read starts at offset 2 MiB, so the last 1 MiB survives, its first
    // line possibly cut.
    const ssize_t n = ::pread(fd, tail.data(), tail.size(), st.st_size - kDialLogKeep);
    if (n > 0) {
      tail.resize(static_cast<size_t>(n));
      if (::ftruncate(fd, 0) == 0) (void)!::write(fd, tail.data(), tail.size());
    }
  }
  const std::string text = Sprintf("%s %s\n", now.FormatRFC3339Nano(), line);
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace halvern::bridge
