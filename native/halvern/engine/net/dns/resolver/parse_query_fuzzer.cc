// Reads arbitrary bytes as a query and as reverse-lookup names: nothing may
// crash; a question that reads answers (the resolver's own reply must
// encode and parse back); an address read from a reverse name prints back
// to the same name, up to letter case and the optional suffix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/sprintf.h"
#include "net/dns/resolver/marshal.h"
#include "net/dns/resolver/names.h"
#include "net/dns/resolver/parse.h"
#include "platform/fuzzing/max_len.h"

using namespace halvern;

namespace {

std::string ReverseName(const netip::Addr& a) {
  std::string s;
  if (a.Is4()) {
    const auto b = a.As4();
    return Sprintf("%d.%d.%d.%d.in-addr.arpa.", b[3], b[2], b[1], b[0]);
  }
  const auto b = a.As16();
  for (int i = 15; i >= 0; i--) s += {kLowerHexDigits[b[i] & 15], '.', kLowerHexDigits[b[i] >> 4], '.'};
  return s + "ip6.arpa.";
}

void CheckReverse(std::string_view name) {
  const std::string lower = resolver::rawNameToLower(name);
  if (lower.size() != name.size()) std::abort();
  for (auto read : {resolver::rdnsNameToIPv4, resolver::rdnsNameToIPv6}) {
    std::optional<netip::Addr> a = read(name);
    if (!a) continue;
    const std::string back = ReverseName(*a);
    if (back != lower && !back.starts_with(lower + ".")) std::abort();
    if (read(back) != a) std::abort();
  }
  (void)resolver::hasRDNSBonjourPrefix(name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzing::DefaultMaxLen(argc, argv, 1024);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckReverse(std::string_view(reinterpret_cast<const char*>(data), size));

  std::unique_ptr<resolver::dnsParser> p = resolver::dnsParserPool().Get();
  if (!p->parseQuery(std::span<const uint8_t>(data, size))) {
    CheckReverse(p->Question.Name);
    resolver::response r;
    r.Header = p->Header;
    r.Question = p->Question;
    r.Name = "ptr.example.";
    r.IP = netip::Addr::From4({100, 64, 0, 1});
    r.IPs = {netip::Addr::From4({100, 64, 0, 2}), netip::Addr::From4({100, 64, 0, 3})};
    r.SOAZone = "example.";
    Result<std::vector<uint8_t>> wire = resolver::marshalResponse(r);
    if (!wire.ok() || !dnsmessage::Message::Parse(*wire).ok()) std::abort();
  }
  resolver::dnsParserPool().Put(std::move(p));
  return 0;
}
