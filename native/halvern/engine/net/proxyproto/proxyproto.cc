/*
 * Checks a header's version, addresses and family first, then writes it as one text line or as a
 * signature followed by big-endian binary fields.
 */
#include "net/proxyproto/proxyproto.h"

#include "base/sprintf.h"

namespace halvern::proxyproto {
namespace {

void PutPort(std::string& out, uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
}

}  // namespace

Result<std::string> Format(const Header& h) {
  if (h.version != 1 && h.version != 2) return Errorf("proxyproto: unknown version %d", h.version);
  if (!h.src.IsValid() || !h.dst.IsValid()) return Errorf("proxyproto: invalid address");
  const netip::Addr src = h.src.addr().Unmap(), dst = h.dst.addr().Unmap();
  if (src.Is4() != dst.Is4()) return Errorf("proxyproto: source %v and destination %v differ in family", src, dst);
  const bool v4 = src.Is4();
  if (h.version == 1) {
    return Sprintf("PROXY %s %s %s %d %d\r\n", v4 ? "TCP4" : "TCP6", src.WithZone("").String(),
                   dst.WithZone("").String(), h.src.port(), h.dst.port());
  }
  // The signature contains a zero byte, so its length must be given explicitly.
  std::string out(kSignatureV2, kSignatureV2Len);
  out += '\x21';                     // version 2, command PROXY
  out += v4 ? '\x11' : '\x21';       // INET or INET6, STREAM
  // Two addresses and two 2-byte ports: 4+4+2+2 is 12, and 16+16+2+2 is 36.
  PutPort(out, v4 ? 12 : 36);        // address block length
  src.AppendBytes(out);
  dst.AppendBytes(out);
  PutPort(out, h.src.port());
  PutPort(out, h.dst.port());
  return out;
}

}  // namespace halvern::proxyproto
