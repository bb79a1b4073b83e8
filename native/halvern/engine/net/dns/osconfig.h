// File: net/dns/osconfig.h
//
// OSConfig: what the operating system is to be told about DNS, the
// OSConfigurator interface that tells it, and the no-op configurator, the
// one this system uses: the engine never changes the system's DNS settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "net/dns/resolver/debug_text.h"
#include "net/netip/netip.h"
#include "util/dnsname/dnsname.h"

namespace halvern::dns {

// One hosts-file line: an address and its names (fully qualified with the
// trailing dot, each optionally followed by its first label alone).
struct HostEntry {
  netip::Addr Addr;
  std::vector<std::string> Hosts;

  bool operator==(const HostEntry&) const = default;
};

struct OSConfig {
  // Hosts-file entries; filled only for the OS name "windows".
  std::vector<HostEntry> Hosts;
  std::vector<netip::Addr> Nameservers;
  std::vector<dnsname::FQDN> SearchDomains;
  // Suffixes for which Nameservers are used; empty makes Nameservers the
  // primary resolvers.
  std::vector<dnsname::FQDN> MatchDomains;
  // A configurator's own view of its upstreams, richer than Nameservers.
  resolver::ResolverList Resolvers;

  // All five lists empty.
  bool IsZero() const;
  // Every list but Resolvers, position by position.
  bool Equal(const OSConfig& other) const;
  // The log form: only non-empty lists, reverse match domains counted
  // ("MatchDomains:[x. y.]+1arpa").
  void WriteToBufioWriter(std::string& w) const;
  // The value form: every list but Resolvers, even when empty.
  std::string String() const;
};

// The log form of c, "<nil>" when absent.
void WriteToBufioWriter(std::string& w, const OSConfig* c);

// Bus event: something else overwrote the OS resolver settings.
struct TrampleDNS {
  Time LastTrample;
  int64_t TramplesInTimeout = 0;
};

// The operating system's DNS settings.
class OSConfigurator {
 public:
  virtual ~OSConfigurator() = default;
  virtual Error Close() = 0;
  // The system's own settings, underneath anything this node installed.
  virtual Result<OSConfig> GetBaseConfig() = 0;
  virtual Error SetDNS(const OSConfig& cfg) = 0;
  // Whether the OS can send only MatchDomains to Nameservers.
  virtual bool SupportsSplitDNS() = 0;
};

// Changes nothing; GetBaseConfig fails with ErrGetBaseConfigNotSupported.
class noopManager final : public OSConfigurator {
 public:
  Error Close() override { return Error(); }
  Result<OSConfig> GetBaseConfig() override;
  Error SetDNS(const OSConfig&) override { return Error(); }
  bool SupportsSplitDNS() override { return false; }
};

}  // namespace halvern::dns
