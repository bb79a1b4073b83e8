#include "host/halvern/desk/render/sps_size.h"

#include <vector>

namespace velmora::desk {
namespace {

// Reads the bits of an RBSP (emulation prevention bytes removed); every
// read past the end marks the reader failed.
class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> rbsp) : b_(std::move(rbsp)) {}

  bool failed() const { return failed_; }

  uint64_t Bits(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
    return v;
  }
  void Skip(int n) {
    for (int i = 0; i < n; ++i) Bit();
  }
  // ue(v); values past 32 bits of prefix are malformed here.
  uint64_t Ue() {
    int zeros = 0;
    while (!failed_ && Bit() == 0) {
      if (++zeros > 32) failed_ = true;
    }
    if (failed_) return 0;
    return ((uint64_t{1} << zeros) - 1) + Bits(zeros);
  }
  int64_t Se() {
    const uint64_t k = Ue();
    return (k & 1) ? int64_t((k + 1) / 2) : -int64_t(k / 2);
  }

 private:
  unsigned Bit() {
    if (pos_ >= b_.size() * 8) {
      failed_ = true;
      return 0;
    }
    const unsigned bit = (b_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return bit;
  }

  std::vector<uint8_t> b_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Drops each 03 that follows 00 00.
std::vector<uint8_t> Unescape(std::span<const uint8_t> nal) {
  std::vector<uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (uint8_t c : nal) {
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    out.push_back(c);
  }
  return out;
}

void SkipScalingList(BitReader& r, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size && !r.failed(); ++j) {
    if (next != 0) next = (last + r.Se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

bool HasChromaFields(uint64_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
    case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

std::optional<PictureSize> H264Size(BitReader& r) {
  r.Skip(8);  // NAL header
  const uint64_t profile = r.Bits(8);
  r.Skip(16);  // constraint flags, level
  r.Ue();      // seq_parameter_set_id
  if (HasChromaFields(profile)) {
    const uint64_t chroma = r.Ue();
    if (chroma == 3) r.Skip(1);
    r.Ue();
    r.Ue();
    r.Skip(1);
    if (r.Bits(1)) {  // seq_scaling_matrix_present_flag
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.failed(); ++i) {
        if (r.Bits(1)) SkipScalingList(r, i < 6 ? 16 : 64);
      }
    }
  }
  r.Ue();  // log2_max_frame_num_minus4
  const uint64_t poc_type = r.Ue();
  if (poc_type == 0) {
    r.Ue();
  } else if (poc_type == 1) {
    r.Skip(1);
    r.Se();
    r.Se();
    const uint64_t cycle = r.Ue();
    if (cycle > 255) return std::nullopt;
    for (uint64_t i = 0; i < cycle && !r.failed(); ++i) r.Se();
  }
  r.Ue();      // max_num_ref_frames
  r.Skip(1);   // gaps_in_frame_num_value_allowed_flag
  const uint64_t mbs_w = r.Ue() + 1;
  const uint64_t map_units_h = r.Ue() + 1;
  const uint64_t frame_mbs_only = r.Bits(1);
  if (r.failed()) return std::nullopt;
  return PictureSize{int64_t(mbs_w * 16), int64_t(map_units_h * 16 * (2 - frame_mbs_only))};
}

std::optional<PictureSize> HevcSize(BitReader& r) {
  r.Skip(16);  // NAL header
  r.Skip(4);   // sps_video_parameter_set_id
  const int sub_layers = int(r.Bits(3));
  r.Skip(1);
  r.Skip(96);  // general profile, tier and level
  bool profile_present[8] = {}, level_present[8] = {};
  for (int i = 0; i < sub_layers; ++i) {
    profile_present[i] = r.Bits(1);
    level_present[i] = r.Bits(1);
  }
  if (sub_layers > 0) r.Skip(2 * (8 - sub_layers));
  for (int i = 0; i < sub_layers; ++i) {
    if (profile_present[i]) r.Skip(88);
    if (level_present[i]) r.Skip(8);
  }
  r.Ue();  // sps_seq_parameter_set_id
  if (r.Ue() == 3) r.Skip(1);  // chroma_format_idc, separate_colour_plane_flag
  const uint64_t w = r.Ue();
  const uint64_t h = r.Ue();
  if (r.failed()) return std::nullopt;
  return PictureSize{int64_t(w), int64_t(h)};
}

}  // namespace

std::optional<PictureSize> SpsPictureSize(std::span<const uint8_t> sps, bool hevc) {
  BitReader r(Unescape(sps));
  return hevc ? HevcSize(r) : H264Size(r);
}

}  // namespace velmora::desk
