/*
 * Picks the DNS backend by looking at resolv.conf itself: for a link its target decides, for a
 * file its opening bytes. A link never leads to the file backend, which refuses to open links. The
 * choice is logged by its target and handed to the caller, who owns it.
 */
#include "helper/net/dns_choice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "helper/net/file_dns.h"
#include "helper/net/resolved_dns.h"

namespace velmora::helper::net {
namespace {

// The program a resolv.conf text or link target names as its writer.
std::string OwnerNamed(const std::string& text) {
  // Tested first, so a text naming both goes to NetworkManager. The dot in "resolv.conf" keeps the
  // file's own name from matching "resolvconf".
  if (text.find("NetworkManager") != std::string::npos) return "NetworkManager";
  if (text.find("resolvconf") != std::string::npos) return "resolvconf";
  return "";
}

// Up to 512 bytes from the start, enough for a header comment. A file that is missing or can't be
// read gives "", which names no owner.
std::string Head(const std::string& path) {
  std::array<char, 512> buf{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : "";
}

}  // namespace

std::unique_ptr<DnsBackend> ChooseDnsBackend(const DnsChoiceOptions& opts) {
  std::unique_ptr<DnsBackend> chosen;
  struct stat st {};
  if (::lstat(opts.resolv_conf.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::array<char, 4096> target{};
    const ssize_t n = ::readlink(opts.resolv_conf.c_str(), target.data(), target.size() - 1);
    const std::string to = n > 0 ? std::string(target.data(), static_cast<size_t>(n)) : "";
    if (to.find("/run/systemd/resolve/") != std::string::npos) chosen = ResolvedDns::Connect(opts.log);
    // Still null when the link leads elsewhere or when Connect gave no backend; either way the
    // link is left to its owner.
    if (!chosen) {
      const std::string owner = OwnerNamed(to);
      chosen = UnmanagedDns(owner.empty() ? "the owner of " + to : owner, opts.log);
    }
  } else if (const std::string owner = OwnerNamed(Head(opts.resolv_conf)); !owner.empty()) {
    chosen = UnmanagedDns(owner, opts.log);
  } else {
    chosen = std::make_unique<FileDns>(FileDnsOptions{opts.resolv_conf, opts.state_file, opts.log});
  }
  opts.log("DNS backend: " + chosen->Target());
  return chosen;
}

}  // namespace velmora::helper::net
