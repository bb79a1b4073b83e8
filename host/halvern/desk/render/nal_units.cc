/*
 * Cuts an Annex B frame at its start codes, sorts the units by NAL type, and joins chosen units
 * again behind 4-byte start codes. Slices stay views into the caller's frame from splitting
 * through classification, so that buffer must outlive them; parameter sets are copied and may be
 * kept.
 */
#include "host/halvern/desk/render/nal_units.h"

namespace velmora::desk {
namespace {

struct StartCode {
  size_t at;
  size_t end;  // first byte after it
};

std::optional<StartCode> FindStartCode(std::span<const uint8_t> b, size_t from) {
  const size_t n = b.size();
  // Written as i + 3 <= n because n - 3 would wrap around for inputs under three bytes.
  for (size_t i = from; i + 3 <= n; ++i) {
    if (b[i] != 0 || b[i + 1] != 0) continue;
    if (b[i + 2] == 1) return StartCode{i, i + 3};
    // With 00 00 00 00 01 the match starts at the second zero, so the first zero stays at the end
    // of the unit before it.
    if (i + 4 <= n && b[i + 2] == 0 && b[i + 3] == 1) return StartCode{i, i + 4};
  }
  return std::nullopt;
}

void AppendUnit(Bytes& out, Unit unit) {
  static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

std::vector<Unit> SplitAnnexB(std::span<const uint8_t> frame) {
  std::vector<Unit> units;
  std::optional<StartCode> first = FindStartCode(frame, 0);
  if (!first) return units;
  size_t e = first->end;
  while (e < frame.size()) {
    std::optional<StartCode> next = FindStartCode(frame, e);
    if (!next) {
      units.push_back(frame.subspan(e));
      break;
    }
    // For 00 00 01 41 00 00 01, e is 3 and next->at is 4, giving the one-byte unit 41.
    if (e < next->at) units.push_back(frame.subspan(e, next->at - e));
    e = next->end;
  }
  return units;
}

FrameUnits ClassifyUnits(const std::vector<Unit>& units, bool hevc) {
  FrameUnits out;
  for (Unit u : units) {
    if (u.empty()) continue;
    if (hevc) {
      if (u.size() < 2) continue;
      // The type sits in bits 1 to 6 of the first byte: 0x42 >> 1 is 33, an SPS.
      const int type = (u[0] >> 1) & 0x3F;
      if (type <= 31) {
        out.slices.push_back(u);
      } else if (type == 32) {
        out.vps.emplace(u.begin(), u.end());
      } else if (type == 33) {
        out.sps.emplace(u.begin(), u.end());
      } else if (type == 34) {
        out.pps.emplace(u.begin(), u.end());
      }
      continue;
    }
    const int type = u[0] & 0x1F;
    if (type >= 1 && type <= 5) {
      out.slices.push_back(u);
    } else if (type == 7) {
      out.sps.emplace(u.begin(), u.end());
    } else if (type == 8) {
      out.pps.emplace(u.begin(), u.end());
    }
  }
  return out;
}

Bytes ParameterSetPacket(const std::optional<Bytes>& vps, const Bytes& sps, const Bytes& pps) {
  Bytes out;
  if (vps) AppendUnit(out, *vps);
  AppendUnit(out, sps);
  AppendUnit(out, pps);
  return out;
}

Bytes DecoderPacket(const FrameUnits& frame) {
  Bytes out;
  for (const std::optional<Bytes>* set : {&frame.vps, &frame.sps, &frame.pps}) {
    if (*set) AppendUnit(out, **set);
  }
  for (Unit u : frame.slices) AppendUnit(out, u);
  return out;
}

}  // namespace velmora::desk
