/*
 * Turns H.264 and H.265 access units into RTP packets and back. Going out, Packetizer has the
 * payloader split the Annex B stream into payloads, then stamps each with a header and the next
 * sequence number. Coming in, Push tracks sequence and timestamp, hands the payload to the codec's
 * class, and that class calls back into the shared append and fragment steps. Finished NAL units
 * gather in au_ until the marker bit releases them. NalFormat holds the codec differences for
 * sending, the two Depacketizer classes those for receiving.
 */
#include "platform/rtp/payload.h"

#include <algorithm>
#include <utility>

#include "platform/rtp/annexb.h"

namespace halvern::rtp {
namespace {

// What a payload format needs to know of its NAL units.
struct NalFormat {
  size_t header_size;        // 1 for H.264, 2 for H.265
  size_t fragment_overhead;  // FU-A: indicator + header; FU: payload header + FU header
  int (*type)(ByteView nal);
  bool (*skipped)(int type);
  bool (*parameter_set)(int type);
  void (*aggregate_header)(const std::vector<ByteView>& nals, Bytes& out);
  void (*fragment_header)(ByteView nal, bool start, bool end, Bytes& out);
};

void PutSized(Bytes& out, ByteView nal) {
  out.push_back(uint8_t(nal.size() >> 8));
  out.push_back(uint8_t(nal.size()));
  out.insert(out.end(), nal.begin(), nal.end());
}

const NalFormat kH264{
    1,
    2,
    [](ByteView nal) { return nal[0] & 0x1F; },
    [](int t) { return t == 9 || t == 12; },  // access unit delimiter, filler data
    [](int t) { return t == 7 || t == 8; },   // SPS, PPS
    [](const std::vector<ByteView>& nals, Bytes& out) {
      uint8_t f = 0, nri = 0;
      // The aggregate carries the forbidden bit if any unit has it, and the highest NRI among
      // them: an SPS 0x67 with a PPS 0x68 gives 0x78.
      for (ByteView n : nals) {
        f |= n[0] & 0x80;
        nri = std::max<uint8_t>(nri, n[0] & 0x60);
      }
      out.push_back(uint8_t(f | nri | 24));  // STAP-A
    },
    [](ByteView nal, bool start, bool end, Bytes& out) {
      // The NAL header is split over two bytes, the type moving to the second. For 0x65 the
      // indicator is 0x7C and the FU header 0x85 at the start, 0x05 in the middle and 0x45 at the
      // end.
      out.push_back(uint8_t((nal[0] & 0xE0) | 28));  // FU-A indicator
      out.push_back(uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1F)));
    },
};

// The six-bit layer id straddles the two header bytes: its top bit is the lowest bit of the first.
int HEVCLayer(ByteView n) { return (n[0] & 1) << 5 | n[1] >> 3; }

const NalFormat kHEVC{
    2,
    3,
    [](ByteView nal) { return (nal[0] >> 1) & 0x3F; },
    [](int t) { return t == 35 || t == 38; },          // access unit delimiter, filler data
    [](int t) { return t >= 32 && t <= 34; },           // VPS, SPS, PPS
    [](const std::vector<ByteView>& nals, Bytes& out) {
      uint8_t f = 0;
      // Start from the largest values the fields hold, so the first unit sets both minimums.
      int layer = 63, tid = 7;
      for (ByteView n : nals) {
        f |= n[0] & 0x80;
        layer = std::min(layer, HEVCLayer(n));
        tid = std::min(tid, n[1] & 7);
      }
      out.push_back(uint8_t(f | 48 << 1 | layer >> 5));  // AP
      out.push_back(uint8_t((layer & 0x1F) << 3 | tid));
    },
    [](ByteView nal, bool start, bool end, Bytes& out) {
      // 0x81 keeps the forbidden bit and the top layer bit around the replaced type. A unit
      // starting 0x26 0x01 (type 19) becomes 0x62 0x01, with FU header 0x93 on its first fragment.
      out.push_back(uint8_t((nal[0] & 0x81) | 49 << 1));  // FU payload header
      out.push_back(nal[1]);
      out.push_back(uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | ((nal[0] >> 1) & 0x3F)));
    },
};

class FormatPayloader final : public Payloader {
 public:
  explicit FormatPayloader(const NalFormat& f) : f_(f) {}

  std::vector<Bytes> Payload(ByteView au, size_t max) const override {
    std::vector<Bytes> out;
    std::vector<ByteView> params;
    for (ByteView nal : SplitAnnexB(au)) {
      if (nal.size() < f_.header_size) continue;  // not a NAL unit
      const int type = f_.type(nal);
      if (f_.skipped(type)) continue;
      // Held back so that neighbouring parameter sets can share one packet. They are flushed
      // before the next other unit, which keeps the stream order.
      if (f_.parameter_set(type)) {
        params.push_back(nal);
        continue;
      }
      FlushParams(params, max, out);
      Emit(nal, max, out);
    }
    FlushParams(params, max, out);
    return out;
  }

 private:
  void FlushParams(std::vector<ByteView>& params, size_t max, std::vector<Bytes>& out) const {
    if (params.empty()) return;
    // One aggregate header plus a two-byte length per unit: H.264 sets of 20 and 4 bytes need 1 +
    // 22 + 6 = 29. A lone set goes out by itself, as aggregation would only add bytes.
    size_t size = f_.header_size;
    for (ByteView n : params) size += 2 + n.size();
    if (params.size() > 1 && size <= max) {
      Bytes agg;
      agg.reserve(size);
      f_.aggregate_header(params, agg);
      for (ByteView n : params) PutSized(agg, n);
      out.push_back(std::move(agg));
    } else {
      for (ByteView n : params) Emit(n, max, out);
    }
    params.clear();
  }

  void Emit(ByteView nal, size_t max, std::vector<Bytes>& out) const {
    if (nal.size() <= max) {
      out.emplace_back(nal.begin(), nal.end());
      return;
    }
    // max must exceed fragment_overhead. With H.264, max 1000 and a 2500-byte unit, the header
    // byte is dropped and the other 2499 go out as 998, 998 and 503. A unit longer than max always
    // needs at least two fragments, so none carries both the start and end bits.
    const size_t chunk = max - f_.fragment_overhead;
    ByteView rest = nal.subspan(f_.header_size);
    bool start = true;
    while (!rest.empty()) {
      const size_t n = std::min(chunk, rest.size());
      Bytes p;
      p.reserve(f_.fragment_overhead + n);
      f_.fragment_header(nal, start, n == rest.size(), p);
      p.insert(p.end(), rest.begin(), rest.begin() + n);
      out.push_back(std::move(p));
      rest = rest.subspan(n);
      start = false;
    }
  }

  const NalFormat& f_;
};

class H264Depacketizer final : public Depacketizer {
  void Payload(ByteView p) override {
    if (p.empty()) return Drop();
    const int type = p[0] & 0x1F;
    if (type >= 1 && type <= 23) return AppendSingle(p);
    if (type == 24) return AppendAggregated(p.subspan(1));
    if (type == 28 && p.size() >= 2) {
      // Rebuilds the header the sender split up: 0x7C and 0x85 give 0x65 again.
      const uint8_t nal_header = uint8_t((p[0] & 0xE0) | (p[1] & 0x1F));
      return Fragment(p[1] & 0x80, p[1] & 0x40, ByteView(&nal_header, 1), p.subspan(2));
    }
    Drop();  // interleaved-mode packets and reserved types
  }
};

class HEVCDepacketizer final : public Depacketizer {
  void Payload(ByteView p) override {
    if (p.size() < 2) return Drop();
    const int type = (p[0] >> 1) & 0x3F;
    if (type < 48) return AppendSingle(p);
    if (type == 48) return AppendAggregated(p.subspan(2));
    if (type == 49 && p.size() >= 3) {
      const uint8_t nal_header[2] = {uint8_t((p[0] & 0x81) | (p[2] & 0x3F) << 1), p[1]};
      return Fragment(p[2] & 0x80, p[2] & 0x40, ByteView(nal_header, 2), p.subspan(3));
    }
    Drop();  // PACI and reserved types
  }
};

}  // namespace

std::unique_ptr<Payloader> NewPayloader(Codec codec) {
  return std::make_unique<FormatPayloader>(codec == Codec::kHEVC ? kHEVC : kH264);
}

// mtu covers the 12-byte fixed header and the payload; a caller that adds extension elements later
// has to leave room for them in the value it passes.
Packetizer::Packetizer(Codec codec, uint8_t payload_type, uint32_t ssrc, std::shared_ptr<Sequencer> seq, size_t mtu)
    : codec_(codec),
      payloader_(NewPayloader(codec)),
      payload_type_(payload_type),
      ssrc_(ssrc),
      seq_(std::move(seq)),
      max_payload_(mtu - kFixedHeaderSize) {}

std::vector<Packet> Packetizer::Packetize(ByteView au, RtpTimestamp ts) const {
  std::vector<Bytes> payloads = payloader_->Payload(au, max_payload_);
  std::vector<Packet> packets(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    Header& h = packets[i].header;
    // The marker goes on the last packet alone, and Push relies on it to release the access unit.
    // An access unit with nothing to send yields no packets and uses up no sequence numbers.
    h.marker = i + 1 == payloads.size();
    h.payload_type = payload_type_;
    h.seq = seq_->Next();
    h.timestamp = ts;
    h.ssrc = ssrc_;
    packets[i].payload = std::move(payloads[i]);
  }
  return packets;
}

std::optional<Bytes> Depacketizer::Push(const Packet& p) {
  // The first packet after a reset is never a gap. A late or repeated packet counts as one too,
  // since only the direct successor passes.
  gap_ = have_seq_ && p.header.seq != last_seq_ + 1;
  have_seq_ = true;
  last_seq_ = p.header.seq;
  // A new timestamp while data is still pending means a new access unit began. Leftover bytes in
  // fragment_ do no harm, because the next start fragment overwrites them.
  if (have_ts_ && p.header.timestamp != ts_ && (!au_.empty() || in_fragment_)) {
    // The previous access unit lost its marker packet: it cannot be whole.
    ++dropped_;
    au_.clear();
    in_fragment_ = false;
  }
  have_ts_ = true;
  ts_ = p.header.timestamp;
  Payload(p.payload);
  if (!p.header.marker) return std::nullopt;
  if (in_fragment_) DropFragments();  // a run still open at the end of the access unit
  if (au_.empty()) return std::nullopt;
  return std::exchange(au_, Bytes());
}

// dropped_ keeps counting across a reset. last_seq_ and ts_ keep their old values, which the
// cleared flags make Push ignore.
void Depacketizer::Reset() {
  au_.clear();
  fragment_.clear();
  have_ts_ = have_seq_ = gap_ = in_fragment_ = false;
}

void Depacketizer::DropFragments() {
  ++dropped_;
  in_fragment_ = false;
  fragment_.clear();
}

void Depacketizer::AppendSingle(ByteView nal) {
  // A whole unit in the middle of a fragment run means the run's end never came.
  if (in_fragment_) DropFragments();
  AppendAnnexB(au_, nal);
}

void Depacketizer::AppendAggregated(ByteView units) {
  // Check the whole packet first, so a damaged one adds nothing.
  for (ByteView u = units; !u.empty();) {
    if (u.size() < 2) return Drop();
    const size_t n = size_t(u[0]) << 8 | u[1];
    if (n == 0 || n > u.size() - 2) return Drop();
    u = u.subspan(2 + n);
  }
  if (in_fragment_) DropFragments();
  // Reads lengths without checks, relying on the pass above having walked the same bytes.
  while (!units.empty()) {
    const size_t n = size_t(units[0]) << 8 | units[1];
    AppendAnnexB(au_, units.subspan(2, n));
    units = units.subspan(2 + n);
  }
}

void Depacketizer::Fragment(bool start, bool end, ByteView nal_header, ByteView data) {
  if (start) {
    if (in_fragment_) DropFragments();
    if (end) return Drop();  // a fragment may not both start and end a unit
    fragment_.assign(nal_header.begin(), nal_header.end());
    fragment_.insert(fragment_.end(), data.begin(), data.end());
    in_fragment_ = true;
    return;
  }
  if (!in_fragment_) return Drop();  // its start was lost
  // Loss matters only inside a run, where it would join bytes that do not belong together. With
  // the run dropped, its remaining fragments are refused above until a new start arrives.
  if (gap_) return DropFragments();
  fragment_.insert(fragment_.end(), data.begin(), data.end());
  if (end) {
    in_fragment_ = false;
    AppendAnnexB(au_, fragment_);
    fragment_.clear();
  }
}

std::unique_ptr<Depacketizer> NewDepacketizer(Codec codec) {
  if (codec == Codec::kHEVC) return std::make_unique<HEVCDepacketizer>();
  return std::make_unique<H264Depacketizer>();
}

}  // namespace halvern::rtp
