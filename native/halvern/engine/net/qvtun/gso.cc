// File: net/qvtun/gso.cc
#include "net/qvtun/gso.h"

#include "base/sprintf.h"
#include "platform/wireguard/offload.h"

namespace halvern::qvtun {

Result<TunGSO> StackGSOToTunGSO(std::span<const uint8_t>, const StackGSO& g) {
  if (g.type != StackGSO::kNone) return Errorf("unsupported stack GSO type: %d", int(g.type));
  TunGSO t;
  t.gso_type = wireguard::kVirtioNetHdrGsoNone;
  t.csum_start = g.l3_hdr_len;
  t.csum_offset = g.csum_offset;
  t.gso_size = g.mss;
  t.needs_csum = g.needs_csum;
  return t;
}

}  // namespace halvern::qvtun
