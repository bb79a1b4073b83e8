/*
 * Compares OS DNS settings and renders them as text in two forms built on the same list writers.
 * The log form skips empty lists, while the value form has a fixed layout. Both append to a
 * string, and neither shows Resolvers, which counts only in the test for an empty config.
 */
#include "net/dns/osconfig.h"


#include "net/dns/resolver/debug_text.h"
#include "net/dns/startup.h"

namespace halvern::dns {
namespace {

// "[a b c]" of anything with a String().
template <typename T>
void WriteList(std::string& w, const std::vector<T>& items) {
  w += '[';
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) w += ' ';
    w += items[i].String();
  }
  w += ']';
}

void WriteHosts(std::string& w, const std::vector<HostEntry>& hosts) {
  w += '[';
  for (size_t i = 0; i < hosts.size(); i++) {
    if (i > 0) w += ' ';
    w += '{' + hosts[i].Addr.String() + " [";
    for (size_t j = 0; j < hosts[i].Hosts.size(); j++) w += (j > 0 ? " " : "") + hosts[i].Hosts[j];
    w += "]}";
  }
  w += ']';
}

}  // namespace

bool OSConfig::IsZero() const {
  return Hosts.empty() && Nameservers.empty() && SearchDomains.empty() && MatchDomains.empty() &&
         (!Resolvers || Resolvers->empty());
}

// A config holding nothing but Resolvers equals an empty one here, although IsZero is false for
// it.
bool OSConfig::Equal(const OSConfig& o) const {
  return Hosts == o.Hosts && Nameservers == o.Nameservers && SearchDomains == o.SearchDomains &&
         MatchDomains == o.MatchDomains;
}

void OSConfig::WriteToBufioWriter(std::string& w) const {
  w += '{';
  if (!Hosts.empty()) {
    w += "Hosts:";
    WriteHosts(w, Hosts);
    w += ' ';
  }
  if (!Nameservers.empty()) {
    w += "Nameservers:";
    WriteList(w, Nameservers);
    w += ' ';
  }
  if (!SearchDomains.empty()) {
    w += "SearchDomains:";
    WriteList(w, SearchDomains);
    w += ' ';
  }
  if (!MatchDomains.empty()) {
    w += "MatchDomains:";
    resolver::WriteDomains(w, MatchDomains);
  }
  w += '}';
}

std::string OSConfig::String() const {
  std::string w = "{Nameservers:";
  WriteList(w, Nameservers);
  w += " SearchDomains:";
  WriteList(w, SearchDomains);
  w += " MatchDomains:";
  WriteList(w, MatchDomains);
  w += " Hosts:";
  WriteHosts(w, Hosts);
  w += '}';
  return w;
}

void WriteToBufioWriter(std::string& w, const OSConfig* c) {
  if (!c) {
    w += "<nil>";
    return;
  }
  c->WriteToBufioWriter(w);
}

Result<OSConfig> noopManager::GetBaseConfig() { return ErrGetBaseConfigNotSupported(); }

}  // namespace halvern::dns
