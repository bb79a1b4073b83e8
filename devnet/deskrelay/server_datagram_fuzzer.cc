// Arbitrary datagrams from two endpoints: no crash; answers are well-formed
// datagrams, and data leaves unchanged towards the other paired endpoint.
#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "devnet/deskrelay/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  static const netip::AddrPort a = netip::MustParseAddrPort("203.0.113.1:1");
  static const netip::AddrPort b = netip::MustParseAddrPort("[2001:db8::1]:2");
  deskrelay::Server s({.max_pairs = 4, .max_per_source = 2});
  // The input is split at 0xff bytes into datagrams, sent by a and b in turn.
  size_t start = 0;
  int turn = 0;
  for (size_t i = 0; i <= size; i++) {
    if (i < size && data[i] != 0xff) continue;
    std::span<const uint8_t> d(data + start, i - start);
    const netip::AddrPort& from = turn++ % 2 == 0 ? a : b;
    for (const deskrelay::Outgoing& o : s.Handle(d, from)) {
      HV_CHECK(o.datagram.size() >= deskrelay::kHeaderLen && o.datagram.size() <= deskrelay::kMaxDatagram,
               "answers are whole datagrams");
      HV_CHECK((size_t(o.datagram[6]) << 8 | o.datagram[7]) == o.datagram.size(), "length field");
      if (o.datagram[5] == uint8_t(deskrelay::Type::kData)) {
        HV_CHECK(o.to != from && std::equal(d.begin(), d.end(), o.datagram.begin(), o.datagram.end()),
                 "data forwarded unchanged to the other end");
      }
    }
    start = i + 1;
  }
  return 0;
}
