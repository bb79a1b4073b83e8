// File: net/dns/resolvconffile/resolvconffile.h
//
// Reading the name servers and search domains of a resolv.conf file. Only
// the "nameserver" and "search" keywords are understood; every other line
// is ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/netip/netip.h"
#include "util/dnsname/dnsname.h"

namespace halvern::resolvconffile {

struct Config {
  std::vector<netip::Addr> Nameservers;
  std::vector<dnsname::FQDN> SearchDomains;
};

// Files above 10240 bytes are refused.
Result<Config> ParseFile(const std::string& path);

// The first malformed "nameserver" or "search" line fails the whole parse.
// A line longer than 64 KiB fails it too.
Result<Config> Parse(std::string_view text);

}  // namespace halvern::resolvconffile
