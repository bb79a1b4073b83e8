// Asking the DNS manager directly, as the local API's DNS debugging does.
#include <openssl/rand.h>

#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "net/dns/manager.h"
#include "net/dnsmessage/builder.h"
#include "net/dnsmessage/name.h"
#include "qvd/system.h"
#include "util/dnsname/dnsname.h"

namespace halvern::ipnlocal {

namespace {

std::shared_ptr<dns::Manager> dnsManager(qvd::System* sys) {
  auto [m, ok] = sys->DNSManager.GetOK();
  return ok ? m : nullptr;
}

uint16_t randomQueryID() {
  uint8_t b[2] = {0, 0};
  // Without entropy the ID is only less random; the query still works.
  (void)RAND_bytes(b, sizeof b);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace

Result<LocalBackend::OSDNSConfig> LocalBackend::GetDNSOSConfig() {
  const auto manager = dnsManager(sys_);
  if (!manager) return Errorf("DNS manager not available");
  HV_ASSIGN_OR_RETURN(dns::OSConfig base, manager->GetBaseConfig());
  OSDNSConfig out;
  out.Nameservers = base.Nameservers;
  for (const dnsname::FQDN& d : base.SearchDomains) out.SearchDomains.push_back(d.String());
  for (const dnsname::FQDN& d : base.MatchDomains) out.MatchDomains.push_back(d.String());
  return out;
}

Result<LocalBackend::DNSQueryResult> LocalBackend::QueryDNS(const Context& ctx, const std::string& name,
                                                            uint16_t type) {
  const auto manager = dnsManager(sys_);
  if (!manager) return Errorf("DNS manager not available");
  Result<dnsname::FQDN> fqdn = dnsname::ToFQDN(name);
  if (!fqdn.ok()) {
    logf_("DNSQuery: failed to parse FQDN %q: %v", name, fqdn.error());
    return fqdn.error();
  }
  const std::string wireName = fqdn->String();
  std::vector<uint8_t> scratch;
  if (Error err = dnsmessage::AppendName(&scratch, wireName, nullptr)) {
    logf_("DNSQuery: failed to parse name %q: %v", name, err);
    return err;
  }
  dnsmessage::Builder b(dnsmessage::Header{.ID = randomQueryID(), .RecursionDesired = true});
  (void)b.StartQuestions();
  (void)b.Question(dnsmessage::Question{
      .Name = wireName, .Type = static_cast<dnsmessage::Type>(type), .Class = dnsmessage::Class::INET});
  Result<std::vector<uint8_t>> query = b.Finish();
  if (!query.ok()) {
    logf_("DNSQuery: failed to build query: %v", query.error());
    return query.error();
  }
  Result<std::vector<uint8_t>> res =
      manager->Query(ctx, *query, "tcp", netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0));
  if (!res.ok()) {
    logf_("DNSQuery: failed to query %q: %v", name, res.error());
    return res.error();
  }
  return DNSQueryResult{std::move(*res), manager->GetUpstreamResolvers(*fqdn)};
}

}  // namespace halvern::ipnlocal
