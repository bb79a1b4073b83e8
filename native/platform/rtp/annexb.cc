#include "platform/rtp/annexb.h"

namespace halvern::rtp {
namespace {

// Index just past the next start code at or after i, or size when none.
size_t NextStart(ByteView s, size_t i, size_t* code_at) {
  for (; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      *code_at = i;
      return i + 3;
    }
  }
  *code_at = s.size();
  return s.size();
}

}  // namespace

std::vector<ByteView> SplitAnnexB(ByteView s) {
  std::vector<ByteView> nals;
  size_t code_at;
  size_t begin = NextStart(s, 0, &code_at);
  while (begin < s.size()) {
    const size_t next = NextStart(s, begin, &code_at);
    size_t end = code_at;
    // Zero bytes before a start code are its leading zero or trailing_zero_8bits.
    while (end > begin && s[end - 1] == 0) --end;
    if (end > begin) nals.push_back(s.subspan(begin, end - begin));
    begin = next;
  }
  return nals;
}

void AppendAnnexB(Bytes& out, ByteView nal) {
  static constexpr uint8_t kStart[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStart), std::end(kStart));
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace halvern::rtp
