/*
 * Converts between the raw option bytes of a TCP header and TcpOptionValues. Parsing walks
 * kind/length records and fills a field only when the record's length fits its kind, so a field
 * left at its default means the option was absent or unusable. Writing uses a fixed order, with
 * NOPs placed so that 32-bit values start on four-byte boundaries.
 */
#include "platform/tcpip/tcp_options.h"

#include <algorithm>

namespace halvern::tcpip {

TcpOptionValues ParseTcpOptions(std::span<const uint8_t> b) {
  TcpOptionValues o;
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t kind = b[i];
    if (kind == kTcpOptEnd) break;
    if (kind == kTcpOptNop) {
      ++i;
      continue;
    }
    if (i + 1 >= b.size()) break;
    const uint8_t len = b[i + 1];
    // A length below 2 would not cover the kind and length bytes, and 0 would leave i in place
    // forever. A length past the end would let the loads below read outside b.
    if (len < 2 || i + len > b.size()) break;
    const uint8_t* v = b.data() + i + 2;
    switch (kind) {
      case kTcpOptMSS:
        if (len == 4) o.mss = LoadBe16(v);
        break;
      case kTcpOptWindowScale:
        // Clamped before the cast: a byte such as 200 would otherwise turn negative and read as
        // absent.
        if (len == 3) o.window_scale = static_cast<int8_t>(std::min<uint8_t>(v[0], kTcpMaxWindowScale));
        break;
      case kTcpOptSackPermitted:
        if (len == 2) o.sack_permitted = true;
        break;
      case kTcpOptTimestamps:
        if (len == 10) {
          o.has_timestamps = true;
          o.ts_val = LoadBe32(v);
          o.ts_ecr = LoadBe32(v + 4);
        }
        break;
      case kTcpOptSack:
        if ((len - 2) % 8 == 0) {
          // A length of 26 gives (26 - 2) / 8 = 3 blocks; the minimum keeps the loop inside
          // sack_blocks.
          const size_t n = std::min<size_t>((len - 2) / 8, kTcpMaxSackBlocks);
          for (size_t k = 0; k < n; ++k) {
            o.sack_blocks[k] = {SeqNum(LoadBe32(v + 8 * k)), SeqNum(LoadBe32(v + 8 * k + 4))};
          }
          o.num_sack_blocks = static_cast<uint8_t>(n);
        }
        break;
      default:
        break;
    }
    i += len;
  }
  return o;
}

size_t WriteTcpOptions(const TcpOptionValues& o, uint8_t* out) {
  size_t n = 0;
  if (o.mss != 0) {
    out[n++] = kTcpOptMSS;
    out[n++] = 4;
    StoreBe16(out + n, o.mss);
    n += 2;
  }
  if (o.window_scale >= 0) {
    out[n++] = kTcpOptNop;
    out[n++] = kTcpOptWindowScale;
    out[n++] = 3;
    out[n++] = static_cast<uint8_t>(o.window_scale);
  }
  if (o.sack_permitted && !o.has_timestamps) {
    out[n++] = kTcpOptNop;
    out[n++] = kTcpOptNop;
    out[n++] = kTcpOptSackPermitted;
    out[n++] = 2;
  }
  if (o.has_timestamps) {
    if (o.sack_permitted) {
      // SACK-permitted in place of the two NOPs before timestamps.
      out[n++] = kTcpOptSackPermitted;
      out[n++] = 2;
    } else {
      out[n++] = kTcpOptNop;
      out[n++] = kTcpOptNop;
    }
    out[n++] = kTcpOptTimestamps;
    out[n++] = 10;
    StoreBe32(out + n, o.ts_val);
    StoreBe32(out + n + 4, o.ts_ecr);
    n += 8;
  }
  if (o.num_sack_blocks > 0) {
    // The 4 covers two NOPs, kind and length. With 40 option bytes and 12 taken by timestamps, (40
    // - 12 - 4) / 8 leaves 3 blocks.
    const size_t room = (kTcpMaxOptionsSize - n - 4) / 8;
    const size_t k = std::min<size_t>(o.num_sack_blocks, room);
    if (k > 0) {
      out[n++] = kTcpOptNop;
      out[n++] = kTcpOptNop;
      out[n++] = kTcpOptSack;
      out[n++] = static_cast<uint8_t>(2 + 8 * k);
      for (size_t i = 0; i < k; ++i) {
        StoreBe32(out + n, o.sack_blocks[i].start.value());
        StoreBe32(out + n + 4, o.sack_blocks[i].end.value());
        n += 8;
      }
    }
  }
  while (n % 4 != 0) out[n++] = kTcpOptEnd;
  return n;
}

}  // namespace halvern::tcpip
