// File: feature/acme/issuance.h
//
// What the certificate getter needs of the backend (`certBackend`) and of
// the ACME client (`acmeAPI`), so that both can be replaced in tests; the
// debug printer; the TXT lookup made before a DNS-01 record is published;
// and the domain rules (`resolveCertDomain`, `isBYOFunnelDomain`,
// `shouldUseACMETLSALPN01`).
//
// The backend adapter (hooks.cc) holds the local backend; every method may
// be called from any task, without the backend's mutex held.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "health/health.h"
#include "ipn/serve.h"
#include "net/acme/acme.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"

namespace halvern::acme {

class certStore;

// The parts of the local backend the certificate feature uses.
class certBackend {
 public:
  virtual ~certBackend() = default;
  // None before the first network map.
  virtual std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() = 0;
  // May hold none.
  virtual ipn::ServeConfigView ServeConfig() = 0;
  virtual std::shared_ptr<qvtime::Clock> Clock() = 0;
  // Publishes a TXT record through the coordination server.
  virtual Error SetDNS(const Context& ctx, const std::string& name, const std::string& value) = 0;
  virtual health::Tracker HealthTracker() = 0;
  // The store the node keeps certificates in (getCertStore).
  virtual Result<std::shared_ptr<certStore>> CertStore() = 0;
};

// The authority operations the getter relies on; `Client` behind it.
class acmeAPI {
 public:
  virtual ~acmeAPI() = default;
  virtual const std::string& DirectoryURL() const = 0;
  virtual EVP_PKEY* Key() const = 0;
  virtual Result<Account> GetReg(const Context& ctx) = 0;
  virtual Result<Account> Register(const Context& ctx, std::vector<std::string> contact) = 0;
  virtual Result<Order> AuthorizeOrder(const Context& ctx, const std::vector<Identifier>& ids,
                                       const OrderOptions& opts) = 0;
  virtual Result<Authorization> GetAuthorization(const Context& ctx, const std::string& url) = 0;
  virtual Result<Challenge> Accept(const Context& ctx, const Challenge& chal) = 0;
  virtual Result<Order> WaitOrder(const Context& ctx, const std::string& url) = 0;
  virtual Result<std::vector<std::vector<uint8_t>>> CreateOrderCert(const Context& ctx,
                                                                    const std::string& finalize_url,
                                                                    std::span<const uint8_t> csr_der) = 0;
  virtual Result<RenewalInfo> GetRenewalInfo(const Context& ctx, std::span<const uint8_t> leaf_der) = 0;
};

// `Client` as an acmeAPI.
std::unique_ptr<acmeAPI> wrapClient(std::unique_ptr<Client> c);

// Writes "acme %T: %s" lines (type name, JSON indented by tabs) to `out`;
// does nothing when `out` is empty. QV_DEBUG_ACME picks the process's
// standard log (`debugPrinterFromEnv`).
class debugPrinter {
 public:
  debugPrinter() = default;
  explicit debugPrinter(std::function<void(std::string_view line)> out) : out_(std::move(out)) {}
  void operator()(const Order& o) const;
  void operator()(const Authorization& a) const;
  void operator()(const Challenge& c) const;
  void operator()(const Account& a) const;
  void operator()(std::span<const uint8_t> csr) const;

 private:
  void Print(std::string_view type, const std::string& json) const;
  std::function<void(std::string_view line)> out_;
};
debugPrinter debugPrinterFromEnv();

// The TXT records of a name; a failed lookup is an error, which callers
// treat as no records.
using txtResolver = std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& name)>;
// Queries the name servers of /etc/resolv.conf over UDP, in turn, until
// one answers or ctx ends.
Result<std::vector<std::string>> lookupTXTSystem(const Context& ctx, const std::string& name);

// Whether this node may hold a certificate for domain (no trailing dot
// handling); the name unchanged when it may.
Result<std::string> resolveCertDomain(certBackend& b, const std::string& domain);
// A name exposed through the public ingress on 443 that is not one of the
// network map's certificate domains.
bool isBYOFunnelDomain(certBackend& b, const std::string& domain);
// host:port exposed through the public ingress.
bool hasFunnelForHostPort(certBackend& b, const std::string& host, uint16_t port);
// Any web entry, or a TCP handler that terminates TLS (services included).
bool serveConfigUsesACMECerts(const ipn::ServeConfigView& sc);
// Whether to answer with TLS-ALPN-01; logs the reason.
bool shouldUseACMETLSALPN01(certBackend& b, const std::string& domain, bool have_cached, const logger::Logf& logf);

}  // namespace halvern::acme
