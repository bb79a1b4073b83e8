// File: helper/net/dns_backend.h
//
// `DnsBackend`: how the helper points the system's resolver at the mesh
// resolver while a TUN of its own is up, and puts back what it changed. One
// backend is chosen at start (`ChooseDnsBackend`): systemd-resolved's link
// settings, the resolv.conf file itself, or none where another program
// (NetworkManager, resolvconf) owns the file. Every call runs on the
// service's strand.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::helper::net {

// The mesh resolvers; the IPv4 one forwards what is not a mesh name.
inline constexpr const char* kMeshResolver4 = "100.100.100.100";
inline constexpr const char* kMeshResolver6 = "fd7a:115c:a1e0::53";

using LogFn = std::function<void(const std::string&)>;

class DnsBackend {
 public:
  virtual ~DnsBackend() = default;
  // What the log lines name ("/etc/resolv.conf", "resolve1 link 7", ...).
  virtual std::string Target() const = 0;
  // Points the resolver at the mesh resolvers for the link; nothing while
  // an override is in force.
  virtual void Override(const std::string& link, int ifindex) = 0;
  // While exit-node routes are in, every name goes to the mesh resolver.
  virtual void SetExitRoutes(bool installed) = 0;
  // Puts back what Override changed; nothing when no override is in force.
  virtual void Restore() = 0;
  // The interface index whose override is in force.
  virtual std::optional<int> OverridingLink() const = 0;
};

// Logs that DNS is left alone, once per override asked for.
std::unique_ptr<DnsBackend> UnmanagedDns(std::string owner, LogFn log);

}  // namespace velmora::helper::net
