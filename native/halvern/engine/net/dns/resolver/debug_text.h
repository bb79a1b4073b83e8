// File: net/dns/resolver/debug_text.h
//
// One-line texts of resolver lists and suffix routes for log lines. Reverse
// zones (".arpa.") are only counted: a mesh has many and they say little.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "types/dnstype/dnstype.h"
#include "types/wire/codec.h"
#include "util/dnsname/dnsname.h"

namespace halvern::resolver {

using ResolverList = wire::List<wire::Ref<dnstype::Resolver>>;
using Routes = std::map<dnsname::FQDN, ResolverList>;

// The address, then "(" and each bootstrap address, unseparated, ")" when
// there are any.
void WriteDNSResolver(std::string& w, const dnstype::Resolver& r);
// "[" the resolvers separated by single spaces "]"; an absent entry is "<nil>".
void WriteDNSResolvers(std::string& w, const ResolverList& rs);
// "{" each non-.arpa suffix in text order as "suffix:" and its resolvers,
// separated by single spaces, "}", then "+<n>arpa" when n were left out.
void WriteRoutes(std::string& w, const Routes& routes);
// "[" the non-.arpa names in the order given, separated by single spaces, "]",
// then "+<n>arpa" when n were left out.
void WriteDomains(std::string& w, const std::vector<dnsname::FQDN>& domains);

}  // namespace halvern::resolver
