// Parses arbitrary text as an address, address-port and prefix: no crash, and
// whatever parses prints to a text that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/check.h"
#include "net/netip/netip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::netip;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto a = ParseAddr(s); a.ok()) {
    auto back = ParseAddr(a->String());
    HV_CHECK(back.ok() && *back == *a, "Addr text round trip");
    (void)a->StringExpanded();
    (void)a->Next();
    (void)a->Prev();
  }
  if (auto ap = ParseAddrPort(s); ap.ok()) {
    auto back = ParseAddrPort(ap->String());
    HV_CHECK(back.ok() && *back == *ap, "AddrPort text round trip");
  }
  if (auto p = ParsePrefix(s); p.ok()) {
    auto back = ParsePrefix(p->String());
    HV_CHECK(back.ok() && *back == *p, "Prefix text round trip");
    HV_CHECK(p->Masked().Contains(p->addr()), "a prefix contains its own address");
  }
  return 0;
}
