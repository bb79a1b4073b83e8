/*
 * Appends compact texts to a caller's string without clearing it, so several pieces can build one
 * log line. Routes write each suffix and then its resolver list, which in turn writes each
 * resolver. Reverse zones are skipped in the loop and added as a count after the closing bracket.
 */
#include "net/dns/resolver/debug_text.h"

#include "base/sprintf.h"

namespace halvern::resolver {

void WriteDNSResolver(std::string& w, const dnstype::Resolver& r) {
  w += r.Addr;
  // An unset list and an empty one look the same: no parentheses.
  if (!r.BootstrapResolution || r.BootstrapResolution->empty()) return;
  w += '(';
  for (const netip::Addr& a : *r.BootstrapResolution) w += a.String();
  w += ')';
}

void WriteDNSResolvers(std::string& w, const ResolverList& rs) {
  w += '[';
  // An absent list prints "[]", just like an empty one.
  if (rs) {
    for (size_t i = 0; i < rs->size(); i++) {
      if (i > 0) w += ' ';
      const wire::Ref<dnstype::Resolver>& r = (*rs)[i];
      if (r) {
        WriteDNSResolver(w, *r);
      } else {
        w += "<nil>";
      }
    }
  }
  w += ']';
}

void WriteRoutes(std::string& w, const Routes& routes) {
  w += '{';
  int arpa = 0;
  bool first = true;
  // std::map keeps the suffixes in ascending text order.
  for (const auto& [suffix, resolvers] : routes) {
    // The final dot belongs to the match because names are compared in their fully qualified text.
    // "arpa." itself has no dot before it and is printed.
    if (suffix.String().ends_with(".arpa.")) {
      arpa++;
      continue;
    }
    // A flag and not an index, since skipped zones must leave no stray space.
    if (!first) w += ' ';
    first = false;
    w += suffix.String();
    w += ':';
    WriteDNSResolvers(w, resolvers);
  }
  w += '}';
  if (arpa > 0) w += Sprintf("+%darpa", arpa);
}

void WriteDomains(std::string& w, const std::vector<dnsname::FQDN>& domains) {
  w += '[';
  int arpa = 0;
  bool first = true;
  for (const dnsname::FQDN& d : domains) {
    if (d.String().ends_with(".arpa.")) {
      arpa++;
      continue;
    }
    if (!first) w += ' ';
    first = false;
    w += d.String();
  }
  w += ']';
  if (arpa > 0) w += Sprintf("+%darpa", arpa);
}

}  // namespace halvern::resolver
