/*
 * Reads and writes transport feedback packets and builds them from recorded arrivals. In a packet,
 * one symbol per sequence number tells whether it arrived and how wide its delta is; the symbols
 * are packed into 16-bit chunks, and the deltas follow the last chunk. TwccRecorder widens
 * sequence numbers to 64 bits, keeps arrivals sorted by them and drains them in Build, which has
 * MarshalFeedback measure a packet when a cheap bound is not enough. Its state carries over
 * between builds, so numbers missing between two builds are still reported as lost.
 */
#include "platform/rtp/rtcp_twcc.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sprintf.h"
#include "platform/rtp/byteorder.h"

namespace halvern::rtp {
namespace {

constexpr size_t kRtcpHeaderSize = 4;
constexpr size_t kFeedbackFixedSize = 20;  // RTCP header + SSRCs + base, count, reference, feedback count
constexpr int kMaxRunLength = 8191;
constexpr size_t kMaxStatusCount = 0xFFFF;

// The status symbols of the chunk encoding; 3 is reserved.
enum Symbol : uint8_t { kNotReceived = 0, kSmallDelta = 1, kLargeDelta = 2 };


// Moves bit 23 into the sign bit and shifts back arithmetically: 0xFFFFFF becomes 0xFFFFFF00 and
// then -1.
int32_t SignExtend24(uint32_t v) { return int32_t(v << 8) >> 8; }

Symbol SymbolOf(const PacketStatus& p) {
  if (!p.received) return kNotReceived;
  return p.delta >= 0 && p.delta <= 255 ? kSmallDelta : kLargeDelta;
}

// Greedy chunking: a run of seven or more equal symbols is one run-length
// chunk; otherwise the next fourteen symbols go into a one-bit vector when
// none needs a two-byte delta, else seven into a two-bit vector. Every chunk
// but the last covers at least seven statuses, which bounds the size.
void AppendChunks(Bytes& out, const std::vector<Symbol>& symbols) {
  size_t i = 0;
  while (i < symbols.size()) {
    size_t run = 1;
    while (i + run < symbols.size() && symbols[i + run] == symbols[i] && run < kMaxRunLength) ++run;
    if (run >= 7) {
      // The top bit stays clear, the symbol sits in bits 13 and 14 and the length below: nine
      // small deltas give 0x2009.
      Put16(out, uint16_t(symbols[i] << 13 | run));
      i += run;
      continue;
    }
    const size_t fourteen = std::min<size_t>(14, symbols.size() - i);
    const bool one_bit = std::none_of(symbols.begin() + ptrdiff_t(i), symbols.begin() + ptrdiff_t(i + fourteen),
                                      [](Symbol s) { return s == kLargeDelta; });
    uint32_t chunk = 0x8000;
    if (one_bit) {
      // The first symbol takes the highest free bit: 1, 0, 1 gives 0xA800. A vector that reaches
      // past the last status leaves its low bits zero, and the reader stops at the status count.
      for (size_t k = 0; k < fourteen; ++k) chunk |= uint32_t(symbols[i + k]) << (13 - k);
      i += fourteen;
    } else {
      chunk |= 0x4000;
      const size_t seven = std::min<size_t>(7, symbols.size() - i);
      for (size_t k = 0; k < seven; ++k) chunk |= uint32_t(symbols[i + k]) << (2 * (6 - k));
      i += seven;
    }
    Put16(out, uint16_t(chunk));
  }
}

Result<TransportFeedback> ParseOne(ByteView pkt) {
  if (pkt.size() < kFeedbackFixedSize) return Errorf("transport feedback of %d bytes is too short", pkt.size());
  TransportFeedback fb;
  fb.sender_ssrc = Be32(pkt.data() + 4);
  fb.media_ssrc = Be32(pkt.data() + 8);
  fb.base_seq = Be16(pkt.data() + 12);
  const size_t count = Be16(pkt.data() + 14);
  fb.reference_time = SignExtend24(Be24(pkt.data() + 16));
  fb.feedback_count = pkt[19];

  std::vector<Symbol> symbols;
  symbols.reserve(count);
  size_t at = kFeedbackFixedSize;
  // Chunks carry no end mark: they are read until count statuses are known. Whatever the last one
  // holds beyond that is cut off, and the deltas begin right after it.
  while (symbols.size() < count) {
    if (at + 2 > pkt.size()) return Errorf("transport feedback: chunks end after %d of %d statuses", symbols.size(), count);
    const uint16_t chunk = Be16(pkt.data() + at);
    at += 2;
    const size_t left = count - symbols.size();
    if (!(chunk & 0x8000)) {
      const auto s = Symbol((chunk >> 13) & 3);
      if (s > kLargeDelta) return Error::New("transport feedback: reserved status symbol");
      symbols.insert(symbols.end(), std::min<size_t>(chunk & 0x1FFF, left), s);
    } else if (!(chunk & 0x4000)) {
      for (size_t k = 0; k < std::min<size_t>(14, left); ++k) symbols.push_back(Symbol((chunk >> (13 - k)) & 1));
    } else {
      for (size_t k = 0; k < std::min<size_t>(7, left); ++k) {
        const auto s = Symbol((chunk >> (2 * (6 - k))) & 3);
        if (s > kLargeDelta) return Error::New("transport feedback: reserved status symbol");
        symbols.push_back(s);
      }
    }
  }

  fb.packets.resize(count);
  for (size_t k = 0; k < count; ++k) {
    PacketStatus& p = fb.packets[k];
    p.seq = uint16_t(fb.base_seq + k);
    if (symbols[k] == kNotReceived) continue;
    p.received = true;
    const size_t width = symbols[k] == kSmallDelta ? 1 : 2;
    if (at + width > pkt.size()) return Errorf("transport feedback: deltas end at status %d of %d", k, count);
    // A small delta is unsigned, 0 to 255. A large one is signed, so 0xFFFC is -4 steps, one
    // millisecond before the previous received packet.
    p.delta = width == 1 ? pkt[at] : int16_t(Be16(pkt.data() + at));
    at += width;
  }
  return fb;
}

}  // namespace

Result<std::vector<TransportFeedback>> ParseTransportFeedback(ByteView datagram) {
  std::vector<TransportFeedback> out;
  size_t at = 0;
  while (at < datagram.size()) {
    if (datagram.size() - at < kRtcpHeaderSize) return Errorf("rtcp: %d trailing bytes", datagram.size() - at);
    const ByteView head = datagram.subspan(at);
    if (head[0] >> 6 != 2) return Errorf("rtcp: version %d", head[0] >> 6);
    // The length field counts 32-bit words less one, so even a field of 0 gives 4 bytes and the
    // loop moves forward.
    const size_t size = (size_t(Be16(head.data() + 2)) + 1) * 4;
    if (size > head.size()) return Errorf("rtcp: packet of %d bytes in %d", size, head.size());
    ByteView pkt = head.first(size);
    at += size;
    if (head[1] != kRtcpTypeRTPFB || (head[0] & 0x1F) != kFmtTransportFeedback) continue;
    if (head[0] & 0x20) {
      // The last byte counts the padding, itself included. The padding is cut off before parsing
      // so that it cannot be read as chunks or deltas.
      const size_t pad = pkt.back();
      if (pad == 0 || pad > size - kRtcpHeaderSize) return Errorf("rtcp: padding of %d bytes", pad);
      pkt = pkt.first(size - pad);
    }
    Result<TransportFeedback> fb = ParseOne(pkt);
    if (!fb.ok()) return fb.error();
    out.push_back(std::move(fb).value());
  }
  return out;
}

// The seq of each status is not written: its place in the vector, counted from base_seq, stands
// for it, so lost packets need an entry too.
Result<Bytes> MarshalFeedback(const TransportFeedback& fb) {
  if (fb.packets.size() > kMaxStatusCount) return Errorf("transport feedback: %d statuses", fb.packets.size());
  std::vector<Symbol> symbols;
  symbols.reserve(fb.packets.size());
  for (const PacketStatus& p : fb.packets) {
    if (p.received && (p.delta < INT16_MIN || p.delta > INT16_MAX))
      return Errorf("transport feedback: delta %d does not fit two bytes", p.delta);
    symbols.push_back(SymbolOf(p));
  }

  Bytes out;
  out.reserve(kFeedbackFixedSize + fb.packets.size() * 2);
  Put32(out, 0);  // header, filled in below
  Put32(out, fb.sender_ssrc);
  Put32(out, fb.media_ssrc);
  Put16(out, fb.base_seq);
  Put16(out, uint16_t(fb.packets.size()));
  const auto ref = uint32_t(fb.reference_time) & 0xFFFFFF;
  out.push_back(uint8_t(ref >> 16));
  Put16(out, uint16_t(ref));
  out.push_back(fb.feedback_count);
  AppendChunks(out, symbols);
  for (size_t k = 0; k < symbols.size(); ++k) {
    if (symbols[k] == kSmallDelta) out.push_back(uint8_t(fb.packets[k].delta));
    if (symbols[k] == kLargeDelta) Put16(out, uint16_t(fb.packets[k].delta));
  }
  // RTCP lengths are in whole words: 25 bytes get 3 of padding, two zeros and a 3, and the length
  // field is then 28 / 4 - 1 = 6.
  const size_t pad = (4 - out.size() % 4) % 4;
  if (pad > 0) {
    out.insert(out.end(), pad - 1, 0);
    out.push_back(uint8_t(pad));
  }
  out[0] = uint8_t(0x80 | (pad > 0 ? 0x20 : 0) | kFmtTransportFeedback);
  out[1] = kRtcpTypeRTPFB;
  const size_t words = out.size() / 4 - 1;
  out[2] = uint8_t(words >> 8);
  out[3] = uint8_t(words);
  return out;
}

// Picks the value nearest the highest seen: after 65535, seq 2 is 3 ahead and becomes 65538, while
// after 2, seq 65535 is 3 behind and becomes -1.
int64_t TwccRecorder::Unwrap(uint16_t seq) const {
  if (!highest_) return seq;
  return *highest_ + int16_t(uint16_t(seq - uint16_t(*highest_)));
}

void TwccRecorder::Record(uint32_t media_ssrc, uint16_t seq, int64_t arrival_us) {
  const int64_t u = Unwrap(seq);
  if (next_unreported_ && u < *next_unreported_) return;
  // An existing entry is left alone by emplace, so the first arrival time of a duplicate stands.
  arrivals_.emplace(u, arrival_us);
  media_ssrc_ = media_ssrc;
  if (!highest_ || u > *highest_) highest_ = u;
}

namespace {

// An upper bound of the marshalled size (chunks cover at least seven
// statuses each, plus padding); the exact size is taken only past the limit.
size_t SizeBound(size_t statuses, size_t delta_bytes) {
  return kFeedbackFixedSize + 2 * ((statuses + 6) / 7) + delta_bytes + 3;
}

// Marshals only when the bound reaches the limit: 700 statuses with 700 one-byte deltas are
// bounded by 20 + 200 + 700 + 3 = 923 bytes and skip it.
bool Fits(const TransportFeedback& fb, size_t delta_bytes) {
  if (fb.packets.size() > kMaxStatusCount) return false;
  if (SizeBound(fb.packets.size(), delta_bytes) < kMaxFeedbackSize) return true;
  Result<Bytes> wire = MarshalFeedback(fb);
  return wire.ok() && wire.value().size() < kMaxFeedbackSize;
}

}  // namespace

std::vector<TransportFeedback> TwccRecorder::Build() {
  std::vector<TransportFeedback> out;
  if (arrivals_.empty()) return out;

  struct Open {
    TransportFeedback fb;
    int64_t prev_ticks = 0;  // arrival of the last received status, 250 µs steps
    bool has_reference = false;
    size_t delta_bytes = 0;
  };
  Open cur;
  auto start = [&](int64_t base) {
    cur = Open{};
    cur.fb.sender_ssrc = sender_ssrc_;
    cur.fb.media_ssrc = media_ssrc_;
    cur.fb.base_seq = uint16_t(base);
    cur.fb.feedback_count = feedback_count_++;
  };
  // Appends the lost run and then one arrival; false (and `cur` unchanged)
  // when the result would not fit one packet.
  auto append = [&](int64_t first_lost, int64_t seq, int64_t arrival_us) {
    const size_t keep = cur.fb.packets.size();
    const int64_t ticks = arrival_us / kDeltaUnitUs;
    int64_t prev = cur.prev_ticks;
    int32_t reference = cur.fb.reference_time;
    // The first arrival sets the reference in whole 64 ms units: 1,000,000 µs gives 15 units, or
    // 3840 steps, and 4000 - 3840 leaves a delta of 160. The stored reference keeps 24 bits, while
    // prev is taken from the full value.
    if (!cur.has_reference) {
      const int64_t ref_units = arrival_us / kReferenceUnitUs;
      reference = SignExtend24(uint32_t(ref_units) & 0xFFFFFF);
      prev = ref_units * (kReferenceUnitUs / kDeltaUnitUs);
    }
    // Arrivals are taken in sequence order, so a packet overtaken on the way gives a negative
    // delta. A pause beyond 32,767 steps, about 8.2 s, forces a new packet.
    const int64_t delta = ticks - prev;
    if (delta < INT16_MIN || delta > INT16_MAX) return false;
    for (int64_t s = first_lost; s < seq; ++s) cur.fb.packets.push_back({uint16_t(s), false, 0});
    cur.fb.packets.push_back({uint16_t(seq), true, int32_t(delta)});
    const size_t width = delta >= 0 && delta <= 255 ? 1 : 2;
    if (!Fits(cur.fb, cur.delta_bytes + width)) {
      // The reference, prev_ticks and delta_bytes are written after this test, so removing the
      // added statuses is enough to undo the attempt.
      cur.fb.packets.resize(keep);
      return false;
    }
    cur.fb.reference_time = reference;
    cur.has_reference = true;
    cur.prev_ticks = ticks;
    cur.delta_bytes += width;
    return true;
  };

  // Later builds begin where the last one ended, so a gap between them is reported as lost; the
  // first begins at the lowest recorded number.
  int64_t next = next_unreported_.value_or(arrivals_.begin()->first);
  start(next);
  for (const auto& [seq, arrival_us] : arrivals_) {
    if (append(next, seq, arrival_us)) {
      next = seq + 1;
      continue;
    }
    // The lost run moves into the next packet with the arrival that did not fit.
    out.push_back(std::move(cur.fb));
    start(next);
    // The new packet has no reference yet, so this arrival is measured from one of its own.
    append(next, seq, arrival_us);
    next = seq + 1;
  }
  out.push_back(std::move(cur.fb));
  // From here on Record drops numbers below next, since they have been reported as received or
  // lost.
  next_unreported_ = next;
  arrivals_.clear();
  return out;
}

}  // namespace halvern::rtp
