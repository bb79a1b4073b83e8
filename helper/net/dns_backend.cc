/*
 * Supplies the backend for systems where another program owns resolv.conf: it changes nothing and
 * logs each override it passes over.
 */
#include "helper/net/dns_backend.h"

#include <utility>

namespace velmora::helper::net {
namespace {

class Unmanaged final : public DnsBackend {
 public:
  Unmanaged(std::string owner, LogFn log) : owner_(std::move(owner)), log_(std::move(log)) {}
  std::string Target() const override { return owner_; }
  void Override(const std::string& link, int) override {
    log_("overrideSystemDNS: " + owner_ + " manages resolv.conf; skipping for " + link);
  }
  void SetExitRoutes(bool) override {}
  void Restore() override {}
  // Empty because no override ever takes hold here, which is also why Restore has nothing to undo.
  std::optional<int> OverridingLink() const override { return std::nullopt; }

 private:
  const std::string owner_;
  const LogFn log_;
};

}  // namespace

std::unique_ptr<DnsBackend> UnmanagedDns(std::string owner, LogFn log) {
  return std::make_unique<Unmanaged>(std::move(owner), std::move(log));
}

}  // namespace velmora::helper::net
