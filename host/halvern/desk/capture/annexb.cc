#include "host/halvern/desk/capture/annexb.h"

namespace velmora::desk {

namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

void AppendUnit(Bytes& out, std::span<const uint8_t> unit) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

uint32_t ReadBE32(std::span<const uint8_t> p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

Bytes ToAnnexB(std::span<const uint8_t> in) {
  if (in.size() < 4) return Bytes(in.begin(), in.end());
  uint32_t first = ReadBE32(in);
  if (first < 2 || first > in.size()) return Bytes(in.begin(), in.end());
  Bytes out;
  out.reserve(in.size() + 16);
  size_t pos = 0;
  while (in.size() - pos >= 4) {
    uint32_t n = ReadBE32(in.subspan(pos));
    if (n == 0 || n > in.size() - pos - 4) break;
    AppendUnit(out, in.subspan(pos + 4, n));
    pos += 4 + n;
  }
  return out;
}

Bytes ParameterSetNALs(const std::vector<Bytes>& sets) {
  Bytes out;
  for (const auto& set : sets) {
    if (!set.empty()) AppendUnit(out, set);
  }
  return out;
}

}  // namespace velmora::desk
