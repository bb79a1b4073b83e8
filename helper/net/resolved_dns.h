// File: helper/net/resolved_dns.h
//
// `ResolvedDns`: the DNS backend for systemd-resolved (resolve1 on the
// system bus, DBUS_SYSTEM_BUS_ADDRESS honoured). The mesh resolvers become
// the TUN link's servers; without routing domains the link joins the
// default route, and while exit-node routes are in it takes "~." and the
// default route for every name. RevertLink undoes it; there is no state file,
// since the link's settings die with the TUN.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "helper/net/dns_backend.h"

struct sd_bus;

namespace velmora::helper::net {

class ResolvedDns final : public DnsBackend {
 public:
  // The system bus, when resolve1 answers on it; none otherwise.
  static std::unique_ptr<ResolvedDns> Connect(LogFn log);
  ~ResolvedDns() override;

  std::string Target() const override;
  void Override(const std::string& link, int ifindex) override;
  void SetExitRoutes(bool installed) override;
  void Restore() override;
  std::optional<int> OverridingLink() const override { return link_; }

 private:
  ResolvedDns(sd_bus* bus, LogFn log) : bus_(bus), log_(std::move(log)) {}
  // Calls a resolve1 manager method whose arguments append fills; the error
  // text, empty on success.
  template <typename Fill>
  std::string Call(const char* method, int ifindex, const Fill& fill);

  sd_bus* const bus_;
  const LogFn log_;
  std::optional<int> link_;
};

}  // namespace velmora::helper::net
